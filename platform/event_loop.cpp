#include "platform/event_loop.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

struct Registration {
  EventHandler* handler;
  int fd;
  // The turn that last called the handler: an outer batch skips an event whose handler a
  // nested turn has served since, as that readiness is used up.
  std::uint64_t servedInTurn = 0;
};

namespace {
constexpr int kMaxEventsPerBatch = 64;
}  // namespace

EventHandler::~EventHandler() {
  if (addedTo_) addedTo_->Remove(*this);
}

// The eventfd that wakes the loop for posted functions.
class EventLoop::Wakeup : public EventHandler {
 public:
  explicit Wakeup(EventLoop& loop) : loop_(loop), fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_.valid()) loop.Add(*this, fd_.get(), EPOLLIN);
  }
  ~Wakeup() override { loop_.Remove(*this); }
  bool valid() const { return registration() != nullptr; }
  void Signal() {
    std::uint64_t one = 1;
    while (write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  void OnEvents(std::uint32_t) override {
    std::uint64_t count;
    while (read(fd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    loop_.RunPosted();
  }

 private:
  EventLoop& loop_;
  UniqueFd fd_;
};

// The timerfd that makes the epoll descriptor readable when the earliest timer is due, so
// that a host loop watching fd() wakes for timers too. The timers themselves run after the
// batch, as they would after a plain time-out.
class EventLoop::TimerWake : public EventHandler {
 public:
  explicit TimerWake(EventLoop& loop)
      : loop_(loop), fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    if (fd_.valid()) loop.Add(*this, fd_.get(), EPOLLIN);
  }
  ~TimerWake() override { loop_.Remove(*this); }
  bool valid() const { return registration() != nullptr; }
  // Arms the timerfd for the deadline, or disarms it for none. The steady clock is
  // CLOCK_MONOTONIC. Asked after every turn, it makes the system call only when the earliest
  // deadline has changed.
  void Arm(const Clock::time_point* deadline) {
    if (!fd_.valid()) return;
    if (deadline ? (armed_ && *deadline == armedFor_) : !armed_) return;
    armed_ = deadline != nullptr;
    if (deadline) armedFor_ = *deadline;
    itimerspec when{};
    if (deadline) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch())
                    .count();
      if (ns <= 0) ns = 1;  // an all-zero value would disarm it
      when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
      when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
  }
  void OnEvents(std::uint32_t) override {
    std::uint64_t expirations;
    while (read(fd_.get(), &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    armed_ = false;  // spent: the next Arm sets it again, whatever the earliest deadline
  }

 private:
  EventLoop& loop_;
  UniqueFd fd_;
  bool armed_ = false;
  Clock::time_point armedFor_;
};

class EventLoop::SignalWatch : public EventHandler {
 public:
  explicit SignalWatch(EventLoop& loop) : loop_(loop) { sigemptyset(&mask_); }
  ~SignalWatch() override { loop_.Remove(*this); }
  bool Watch(int signo, std::function<void()> function) {
    sigaddset(&mask_, signo);
    if (pthread_sigmask(SIG_BLOCK, &mask_, nullptr) != 0) return false;
    int fd = signalfd(fd_.get(), &mask_, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return false;
    if (!fd_.valid()) {
      fd_.reset(fd);
      loop_.Add(*this, fd_.get(), EPOLLIN);
    }
    functions_[signo] = std::move(function);
    return true;
  }
  void OnEvents(std::uint32_t) override {
    signalfd_siginfo info;
    while (read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      auto it = functions_.find(static_cast<int>(info.ssi_signo));
      if (it != functions_.end()) it->second();
    }
  }

 private:
  EventLoop& loop_;
  UniqueFd fd_;
  sigset_t mask_;
  std::map<int, std::function<void()>> functions_;
};

EventLoop::EventLoop() : epollFd_(epoll_create1(EPOLL_CLOEXEC)) {
  wakeup_ = std::make_unique<Wakeup>(*this);
  timerWake_ = std::make_unique<TimerWake>(*this);
  signals_ = std::make_unique<SignalWatch>(*this);
}

EventLoop::~EventLoop() {
  signals_.reset();
  timerWake_.reset();
  wakeup_.reset();
  ReleaseRemoved();
}

bool EventLoop::valid() const {
  return epollFd_.valid() && wakeup_->valid() && timerWake_->valid();
}

bool EventLoop::Add(EventHandler& handler, int fd, std::uint32_t events) {
  if (handler.registration_) Remove(handler);
  auto* registration = new Registration{&handler, fd};
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = registration;
  if (epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    delete registration;
    return false;
  }
  handler.registration_ = registration;
  handler.addedTo_ = this;
  return true;
}

bool EventLoop::Modify(EventHandler& handler, std::uint32_t events) {
  Registration* registration = handler.registration_;
  if (!registration) return false;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = registration;
  return epoll_ctl(epollFd_.get(), EPOLL_CTL_MOD, registration->fd, &ev) == 0;
}

void EventLoop::Remove(EventHandler& handler) {
  Registration* registration = handler.registration_;
  if (!registration) return;
  epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, registration->fd, nullptr);
  // The record may still be named by events of the current batch, and of every batch of an
  // outer turn: it is freed only after the outermost turn, and its null handler makes those
  // events go nowhere.
  registration->handler = nullptr;
  removed_.push_back(registration);
  handler.registration_ = nullptr;
  handler.addedTo_ = nullptr;
}

bool EventLoop::IsAlive(const Registration* registration) {
  return registration && registration->handler;
}

void EventLoop::Post(std::function<void()> function) {
  {
    std::lock_guard lock(postMutex_);
    posted_.push_back(std::move(function));
  }
  wakeup_->Signal();
}

void EventLoop::RunAfterCurrent(std::function<void()> function) {
  if (depth_ == 0) {
    Post(std::move(function));
    return;
  }
  afterCurrent_.push_back(std::move(function));
}

EventLoop::TimerId EventLoop::AddTimer(std::chrono::milliseconds delay,
                                       std::function<void()> function, bool repeat) {
  TimerId id = nextTimer_++;
  timers_[id] = Timer{std::move(function), delay, repeat};
  deadlines_.emplace(Clock::now() + delay, id);
  ArmTimerWake();
  return id;
}

void EventLoop::CancelTimer(TimerId id) { timers_.erase(id); }

bool EventLoop::WatchSignal(int signo, std::function<void()> function) {
  return signals_->Watch(signo, std::move(function));
}

void EventLoop::SetIdleHook(std::function<bool(long)> hook) { idleHook_ = std::move(hook); }

void EventLoop::Run() {
  quit_ = false;
  while (!quit_) RunOnce(-1);
}

void EventLoop::Quit() {
  quit_ = true;
  wakeup_->Signal();
}

int EventLoop::NextTimeout(int requested) const {
  // Drop deadlines of cancelled timers lazily: they only shorten one wait.
  if (deadlines_.empty()) return requested;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadlines_.begin()->first -
                                                                    Clock::now());
  int ms = wait.count() < 0 ? 0 : static_cast<int>(wait.count()) + 1;
  return (requested < 0 || ms < requested) ? ms : requested;
}

void EventLoop::ArmTimerWake() {
  // Deadlines of cancelled timers stay until they pass: they cost one early wake-up at most.
  if (timerWake_) timerWake_->Arm(deadlines_.empty() ? nullptr : &deadlines_.begin()->first);
}

void EventLoop::RunOnce(int timeoutMs) {
  const std::uint64_t turn = ++lastTurn_;
  ++depth_;
  epoll_event events[kMaxEventsPerBatch];
  int count = epoll_wait(epollFd_.get(), events, kMaxEventsPerBatch, NextTimeout(timeoutMs));
  for (int i = 0; i < count; ++i) {
    auto* registration = static_cast<Registration*>(events[i].data.ptr);
    // A nested turn started by an earlier handler of this batch may have removed this one, or
    // served it already: its readiness is then stale, and level triggering brings it back if
    // it still holds.
    if (!registration->handler || registration->servedInTurn > turn) continue;
    registration->servedInTurn = turn;
    registration->handler->OnEvents(events[i].events);
    RunQueuedAfterCurrent();
  }
  RunTimers();
  RunIdle();
  // What the idle hook queued (it runs handlers' work too) is not left for the next turn,
  // which might block in epoll_wait first.
  RunQueuedAfterCurrent();
  if (--depth_ == 0) ReleaseRemoved();
}

void EventLoop::RunTimers() {
  auto now = Clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    TimerId id = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    std::function<void()> function = it->second.function;
    if (it->second.repeat)
      deadlines_.emplace(now + it->second.interval, id);
    else
      timers_.erase(it);
    function();
    RunQueuedAfterCurrent();
  }
  ArmTimerWake();
}

void EventLoop::RunPosted() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(postMutex_);
    batch.swap(posted_);
  }
  for (auto& function : batch) {
    function();
    RunQueuedAfterCurrent();
  }
}

void EventLoop::RunQueuedAfterCurrent() {
  while (!afterCurrent_.empty()) {
    std::vector<std::function<void()>> batch;
    batch.swap(afterCurrent_);
    for (auto& function : batch) function();
  }
}

void EventLoop::RunIdle() {
  if (!idleHook_) return;
  for (long count = 0; idleHook_(count); ++count) {
  }
}

void EventLoop::ReleaseRemoved() {
  for (Registration* registration : removed_) delete registration;
  removed_.clear();
}

}  // namespace platform
