#pragma once

// An event loop: level-triggered epoll over non-blocking descriptors, a thread-safe post
// queue, timers, signals and the idle hook. Every handler runs on the loop's thread, one at a
// time, and talks to the loop it was added to; there is no loop of the process as a whole.
// Events are routed to the object that registered them, never by descriptor number alone: a
// number is reused at once after close, and an object that is removed during a batch gets
// none of the events still pending in that batch.
//
// Embedding it in another loop (the desktop's): watch fd() for readability, and whenever it is
// readable call RunOnce(0). fd() is readable while anything is due: an event of a handler, a
// posted function, a timer whose deadline has passed (a timerfd in the epoll set is armed to
// the earliest deadline), a watched signal. RunOnce(0) never blocks; it dispatches, runs the
// due timers and posted functions and then the idle hook until the hook has no more work, so
// the host needs no timer of its own for this loop.
//
// Nested turns: a handler may run the loop again (a modal dialog runs the host's loop, and
// with it RunOnce, from inside a batch). Such an inner turn is safe: a handler removed in it
// is never called again, also not by the outer batch; a handler that the inner turn served is
// not served again by the outer batch for the same readiness; and only the outermost turn
// frees the records of removed handlers, since an outer batch still reads them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/unique_fd.h"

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
  EventLoop* addedTo_ = nullptr;
};

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool Add(EventHandler& handler, int fd, std::uint32_t events);
  bool Modify(EventHandler& handler, std::uint32_t events);
  void Remove(EventHandler& handler);
  // True while the handler is registered (it can still receive events).
  static bool IsAlive(const Registration* registration);

  // Runs the function on the loop's thread soon. Safe from any thread.
  void Post(std::function<void()> function);
  // Runs the function on the loop's thread once the handler, timer or posted function that is
  // running now has returned, within the same turn, so that it costs no wake-up of the loop
  // (Post writes and reads an eventfd, and takes a turn of its own). Only on the loop's
  // thread; outside a turn it is the same as Post. As with Post, a nested turn that the
  // running handler starts runs it there, before that handler has returned.
  void RunAfterCurrent(std::function<void()> function);

  TimerId AddTimer(std::chrono::milliseconds delay, std::function<void()> function,
                   bool repeat = false);
  void CancelTimer(TimerId id);

  // Blocks the signal for every thread started later and delivers it through a signalfd.
  // Call before any thread is started.
  bool WatchSignal(int signo, std::function<void()> function);

  // Called after every batch of events with a counter that starts at 0 for the batch, until
  // it returns false; then the loop blocks until the next event.
  void SetIdleHook(std::function<bool(long)> hook);

  // Runs batches until Quit(). Quit is safe from any thread: a loop on a thread of its own is
  // stopped that way.
  void Run();
  void Quit();
  bool quitting() const { return quit_; }

  // One batch: waits up to timeoutMs (-1 for ever) for events, dispatches them, runs due
  // timers, posted functions and the idle hook. For embedding in another loop; may be called
  // from a handler (see the nested-turn rule above).
  void RunOnce(int timeoutMs);

  // The epoll descriptor, readable when RunOnce(0) has work, due timers included.
  int fd() const { return epollFd_.get(); }
  // False when the loop could not get its descriptors (the process has run out of them).
  bool valid() const;

 private:
  class Wakeup;
  class TimerWake;
  class SignalWatch;
  struct Timer {
    std::function<void()> function;
    std::chrono::milliseconds interval;
    bool repeat;
  };

  int NextTimeout(int requested) const;
  void ArmTimerWake();
  void RunTimers();
  void RunPosted();
  void RunQueuedAfterCurrent();
  void RunIdle();
  void ReleaseRemoved();

  UniqueFd epollFd_;
  std::atomic<bool> quit_ = false;
  std::unique_ptr<Wakeup> wakeup_;
  std::unique_ptr<TimerWake> timerWake_;
  std::unique_ptr<SignalWatch> signals_;
  std::mutex postMutex_;
  std::vector<std::function<void()>> posted_;
  std::vector<std::function<void()>> afterCurrent_;  // the loop's own thread only
  std::multimap<Clock::time_point, TimerId> deadlines_;
  std::map<TimerId, Timer> timers_;
  TimerId nextTimer_ = 1;
  std::vector<Registration*> removed_;
  std::function<bool(long)> idleHook_;
  int depth_ = 0;               // turns running now: 1 in a plain turn, more when nested
  std::uint64_t lastTurn_ = 0;  // the number of the latest turn started
};

}  // namespace platform
