#pragma once

// A child process run from a worker thread of a pool. It starts the program with the given input
// on a pipe and its output in the given file, writes the input while it also watches the
// cancel event and the program's end, waits for the end, and reports the outcome exactly once.
//
//   Start -> (thread) start program -> write body -> wait -> notify(kDone)
//                     \-> notify(kFailed)       |-> cancel event -> notify(kCancelled)
//                                               |-> time is up   -> notify(kTimedOut)
//                                               \-> too much output -> notify(kOutputTooLarge)
//
// The thread reads only what Start was given; nothing is shared with the loop's thread but
// the cancel event. Join hands every program that was started to ChildReaper, which stops
// what is left of its process group: the program itself when its run ended early, and
// whatever it left running behind it when it ended on its own.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/process.h"
#include "platform/unique_fd.h"

namespace platform {

class ChildReaper;
class WorkerPool;

enum class ChildOutcome {
  kDone,            // the program ran and ended: its output is complete
  kFailed,          // the program could not be started (or its end could not be watched)
  kCancelled,       // the cancel event came first; the program is stopped
  kTimedOut,        // the program ran longer than its time-out; it is stopped
  kOutputTooLarge,  // the program wrote more than the output limit; it is stopped
};

class ChildRun {
 public:
  using Notify = std::function<void(ChildOutcome)>;

  // The run's worker comes from `workers`; programs left running after a cancel go to
  // `reaper`. Both must outlive this run.
  ChildRun(WorkerPool& workers, ChildReaper& reaper) : workers_(workers), reaper_(reaper) {}
  ~ChildRun();  // cancels and joins a worker still running
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  // Bounds of one run; 0 means none. Set before Start.
  struct Limits {
    std::chrono::milliseconds timeout{0};  // from the start of the program
    unsigned long long outputBytes = 0;    // the output file may not reach this size
  };
  void SetLimits(Limits limits) { limits_ = limits; }
  // Kept as long as the body is: let go on the worker once the body has been written to the
  // program or dropped (the program closed its input, or the run ended). Set before Start.
  void KeepWithBody(std::shared_ptr<void> keep) { bodyKeep_ = std::move(keep); }

  // Creates the cancel event and hands the run to a worker. The output descriptor is duplicated;
  // the worker hands its copy to the program and closes it. `notify` is called once, on the worker
  // thread, as its last act. False when the event or the thread cannot be made; then nothing
  // was started and `notify` is never called.
  bool Start(ProcessSpec spec, std::string body, int outputFd, Notify notify);

  // Signals the cancel event; the worker ends promptly. Any thread, any number of times.
  void Cancel();

  // Waits for the worker to be done with the run, then hands the program to ChildReaper, which
  // stops what is left of its process group. On the loop's thread.
  void Join();

 private:
  void Run();
  ChildOutcome WriteBodyAndWait(pid_t pid, int pidfd, UniqueFd writeFd);
  ChildOutcome Ended(pid_t pid, int pidfd);
  void DropBody();

  WorkerPool& workers_;
  ChildReaper& reaper_;
  ProcessSpec spec_;
  Limits limits_;
  std::string body_;
  std::shared_ptr<void> bodyKeep_;
  UniqueFd outputFd_;
  UniqueFd cancelFd_;
  Notify notify_;
  // Set by the worker once it has done with the run, with the mutex held.
  std::mutex doneMutex_;
  std::condition_variable doneChanged_;
  bool started_ = false;  // a worker took the run and Join has not yet seen it through
  bool done_ = false;
  // Written by the worker thread, read after Join.
  pid_t orphanPid_ = -1;
  int orphanPidfd_ = -1;
};

}  // namespace platform
