#include "platform/deadline_list.h"

namespace platform {

Deadline::~Deadline() {
  if (list_) list_->Clear(*this);
}

DeadlineList::~DeadlineList() {
  while (!entries_.empty()) Clear(*entries_.begin()->second);
  if (timer_) loop_.CancelTimer(timer_);
}

void DeadlineList::Set(Deadline& deadline, std::chrono::milliseconds after) {
  Clear(deadline);
  deadline.due_ = Clock::now() + after;
  deadline.list_ = this;
  entries_.emplace(deadline.due_, &deadline);
  Arm();
}

void DeadlineList::Clear(Deadline& deadline) {
  if (deadline.list_ != this) return;
  entries_.erase({deadline.due_, &deadline});
  deadline.list_ = nullptr;
  // The timer stays as it is: a deadline cleared or moved later costs one early wake-up at
  // most, which finds nothing due and sets the timer again.
}

void DeadlineList::Arm() {
  if (entries_.empty()) return;
  Clock::time_point earliest = entries_.begin()->first;
  if (timer_ && timerDue_ <= earliest) return;
  if (timer_) loop_.CancelTimer(timer_);
  // Rounded up, so that the front is due when the timer fires.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now());
  if (wait.count() < 0) wait = std::chrono::milliseconds(0);
  timerDue_ = earliest;
  timer_ = loop_.AddTimer(wait, [this] { Expire(); });
}

void DeadlineList::Expire() {
  timer_ = 0;
  Clock::time_point now = Clock::now();
  // A function may clear or set other deadlines, or destroy their owners: the front is read
  // again after each one.
  while (!entries_.empty() && entries_.begin()->first <= now) {
    Deadline* due = entries_.begin()->second;
    entries_.erase(entries_.begin());
    due->list_ = nullptr;
    // A copy runs, since the function may destroy the deadline that holds it.
    std::function<void()> call = due->onDue_;
    call();
  }
  Arm();
}

}  // namespace platform
