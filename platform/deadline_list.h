#pragma once

// Many deadlines of one event loop, such as the time-outs of thousands of connections, kept in
// one set ordered by when they are due and watched by a single timer of the loop. Setting,
// moving or clearing a deadline costs a logarithm of their number, and the due ones are found
// at the front of the set, never by a scan; the loop holds one timer however many are set.

#include <chrono>
#include <cstddef>
#include <functional>
#include <set>
#include <utility>

#include "platform/event_loop.h"

namespace platform {

class DeadlineList;

// One deadline: not set, or due at a point in time, when its function runs once on the loop's
// thread. It leaves its list when it is destroyed, so its owner may go at any time.
class Deadline {
 public:
  explicit Deadline(std::function<void()> onDue) : onDue_(std::move(onDue)) {}
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool IsSet() const { return list_ != nullptr; }

 private:
  friend class DeadlineList;
  std::function<void()> onDue_;
  DeadlineList* list_ = nullptr;
  EventLoop::Clock::time_point due_{};
};

class DeadlineList {
 public:
  using Clock = EventLoop::Clock;

  explicit DeadlineList(EventLoop& loop) : loop_(loop) {}
  ~DeadlineList();  // clears every deadline still set
  DeadlineList(const DeadlineList&) = delete;
  DeadlineList& operator=(const DeadlineList&) = delete;

  // Sets the deadline, or moves it when it is set already, to `after` from now.
  void Set(Deadline& deadline, std::chrono::milliseconds after);
  void Clear(Deadline& deadline);

  std::size_t size() const { return entries_.size(); }

 private:
  void Arm();
  void Expire();

  EventLoop& loop_;
  std::set<std::pair<Clock::time_point, Deadline*>> entries_;
  EventLoop::TimerId timer_ = 0;  // 0: none
  Clock::time_point timerDue_{};
};

}  // namespace platform
