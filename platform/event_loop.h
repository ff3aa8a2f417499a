#pragma once

// The program's one event loop: level-triggered epoll over non-blocking descriptors, a
// thread-safe post queue, timers, signals and the idle hook. Every handler runs on the
// loop's thread, one at a time. Events are routed to the object that registered them, never
// by descriptor number alone: a number is reused at once after close, and an object that is
// removed during a batch gets none of the events still pending in that batch.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

class EventLoop;
struct Registration;

class EventHandler {
 public:
  virtual ~EventHandler();
  // The epoll event bits that fired for this handler's descriptor.
  virtual void OnEvents(std::uint32_t events) = 0;

 protected:
  // The record of this handler's registration; it stays readable until the end of the
  // current batch, so a handler can tell whether a callback destroyed it.
  Registration* registration() const { return registration_; }

 private:
  friend class EventLoop;
  struct Registration* registration_ = nullptr;
  EventLoop* loop_ = nullptr;
};

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The loop of this process: the most recently constructed one that still exists.
  static EventLoop* Instance();

  bool Add(EventHandler& handler, int fd, std::uint32_t events);
  bool Modify(EventHandler& handler, std::uint32_t events);
  void Remove(EventHandler& handler);
  // True while the handler is registered (it can still receive events).
  static bool IsAlive(const Registration* registration);

  // Runs the function on the loop's thread soon. Safe from any thread.
  void Post(std::function<void()> function);

  TimerId AddTimer(std::chrono::milliseconds delay, std::function<void()> function,
                   bool repeat = false);
  void CancelTimer(TimerId id);

  // Blocks the signal for every thread started later and delivers it through a signalfd.
  // Call before any thread is started.
  bool WatchSignal(int signo, std::function<void()> function);

  // Called after every batch of events with a counter that starts at 0 for the batch, until
  // it returns false; then the loop blocks until the next event.
  void SetIdleHook(std::function<bool(long)> hook);

  // Runs batches until Quit().
  void Run();
  void Quit();
  bool quitting() const { return quit_; }

  // One batch: waits up to timeoutMs (-1 for ever) for events, dispatches them, runs due
  // timers, posted functions and the idle hook. For embedding in another loop.
  void RunOnce(int timeoutMs);

  // The epoll descriptor, readable when RunOnce(0) has work.
  int fd() const { return epollFd_; }

 private:
  class Wakeup;
  class SignalWatch;
  struct Timer {
    std::function<void()> function;
    std::chrono::milliseconds interval;
    bool repeat;
  };

  int NextTimeout(int requested) const;
  void RunTimers();
  void RunPosted();
  void RunIdle();
  void ReleaseRemoved();

  int epollFd_ = -1;
  bool quit_ = false;
  std::unique_ptr<Wakeup> wakeup_;
  std::unique_ptr<SignalWatch> signals_;
  std::mutex postMutex_;
  std::vector<std::function<void()>> posted_;
  std::multimap<Clock::time_point, TimerId> deadlines_;
  std::map<TimerId, Timer> timers_;
  TimerId nextTimer_ = 1;
  std::vector<Registration*> removed_;
  std::function<bool(long)> idleHook_;
  EventLoop* previous_ = nullptr;
};

}  // namespace platform
