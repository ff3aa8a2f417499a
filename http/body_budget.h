#pragma once

// The bodies of all requests held at once, counted against one limit: many connections each
// sending a large body must not add up to more memory than the machine has. What counts is
// what has been received, not what a request announces: an announcement costs nothing, so a
// few clients that announce large bodies and send none cannot lock everyone else out.

#include <algorithm>
#include <functional>
#include <utility>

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
    held_ -= size;
    if (size > 0 && onRoom_ && held_ < limit_) onRoom_();
  }
  long long held() const { return held_; }

  // Told whenever bytes are given back and there is room: readers stopped for want of it
  // may go on.
  void SetRoomListener(std::function<void()> listener) { onRoom_ = std::move(listener); }

 private:
  long long limit_;
  long long held_ = 0;
  std::function<void()> onRoom_;
};
