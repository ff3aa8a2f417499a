#pragma once

// The client sockets open at once, counted against one limit (--max-connections) by the
// engines of every loop: a flood of connections must not cost more descriptors and memory
// than the user allowed. A place is reserved before a socket is accepted, in one atomic step,
// and given back when the socket closes (after its drain, when it drains) or when the accept
// fails. An engine whose reservation was refused stops watching its listener and is told,
// on whatever thread a socket closes, once there is room again.

#include <atomic>
#include <functional>
#include <utility>

#include "http/room_listeners.h"

// One more of a count shared by several threads, in one atomic step, unless `limit` (0: no
// limit) are taken already.
inline bool TakeBelow(std::atomic<int>& count, int limit) {
  int now = count.load();
  do {
    if (limit > 0 && now >= limit) return false;
  } while (!count.compare_exchange_weak(now, now + 1));
  return true;
}

class ConnectionCount {
 public:
  // One more open socket, unless `limit` (0: no limit) are open already.
  bool TryTake(int limit) { return TakeBelow(open_, limit); }
  // One socket fewer. The listeners are told only while an engine waits for room.
  void Give() {
    --open_;
    if (waiting_.load() == 0) return;
    listeners_.TellAll();
  }
  int open() const { return open_.load(); }

  // An engine that stopped accepting says so, and says when it accepts again: only then are
  // closes told to the listeners.
  void Wait() { ++waiting_; }
  void StopWaiting() { --waiting_; }
  // Told, on the thread that closed a socket, whenever one closed while an engine waits. One
  // listener per owner; an empty function removes it, and once that has returned the
  // listener is not called any more.
  void SetRoomListener(const void* owner, std::function<void()> listener) {
    listeners_.Set(owner, std::move(listener));
  }

 private:
  std::atomic<int> open_ = 0;
  std::atomic<int> waiting_ = 0;
  RoomListeners listeners_;
};
