#pragma once

// The bodies of all requests held at once, counted against one limit: many connections each
// sending a large body must not add up to more memory than the machine has. What counts is
// what has been received, not what a request announces: an announcement costs nothing, so a
// few clients that announce large bodies and send none cannot lock everyone else out. There is
// one for the whole process, shared by the engines of every loop: the counts are atomic, and
// bytes given back on one thread tell the listeners of all of them.

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

#include "http/room_listeners.h"

class BodyBudget {
 public:
  static constexpr long long kDefaultLimit = 512LL * 1024 * 1024;

  explicit BodyBudget(long long limit = kDefaultLimit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  void SetLimit(long long limit) { limit_ = limit; }
  long long limit() const { return limit_; }

  // Bytes that may still be received before the limit is reached.
  long long Room() const { return std::max(0LL, limit_ - held_); }
  // Counts bytes that have been received. A reader asks for Room() first; the few bytes of a
  // body that come in one receive with the end of the headers are counted even past it.
  void Take(long long size) {
    if (size > 0) held_ += size;
  }
  void Return(long long size) {
    const long long now = held_ -= size;
    if (size <= 0 || now >= limit_) return;
    listeners_.TellAll();
  }
  long long held() const { return held_; }

  // Told, on the thread that gives bytes back, whenever there is room again: readers stopped
  // for want of it may go on. One listener per owner; an empty function removes it. Once
  // removal has returned, the listener is not called any more.
  void SetRoomListener(const void* owner, std::function<void()> listener) {
    listeners_.Set(owner, std::move(listener));
  }
  void SetRoomListener(std::function<void()> listener) {
    SetRoomListener(nullptr, std::move(listener));
  }

 private:
  std::atomic<long long> limit_;
  std::atomic<long long> held_ = 0;
  RoomListeners listeners_;
};
