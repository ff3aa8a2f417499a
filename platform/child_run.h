#pragma once

// A child process run from an event loop. It starts the program with the given input on a
// pipe and its output in the given file, writes the input as the pipe takes it while it
// watches the program's end through its pidfd, and reports the outcome exactly once.
//
//   Start -> start program -> write body -> pidfd readable -> notify(kDone)
//            \-> notify(kFailed)        |-> Cancel          -> notify(kCancelled)
//                                       |-> time is up      -> notify(kTimedOut)
//                                       \-> too much output -> notify(kOutputTooLarge)
//
// Everything happens on the loop's thread: the start (a vfork, during which the loop waits
// for the child's exec, tens of microseconds), the writes, the end. No thread is handed the
// run, so that a request costs no thread wake-ups on the way to its program and back. Join
// hands every program that was started to ChildReaper, which stops what is left of its process
// group: the program itself when its run ended early, and whatever it left running behind it
// when it ended on its own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/deadline_list.h"
#include "platform/event_loop.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace platform {

class ChildReaper;

enum class ChildOutcome {
  kDone,            // the program ran and ended: its output is complete
  kFailed,          // the program could not be started (or its end could not be watched)
  kCancelled,       // the cancel came first; the program is stopped
  kTimedOut,        // the program ran longer than its time-out; it is stopped
  kOutputTooLarge,  // the program wrote more than the output limit; it is stopped
};

class ChildRun {
 public:
  using Notify = std::function<void(ChildOutcome)>;

  // The run is watched on `loop`, its time-out is one of `deadlines` (of the same loop), and
  // programs left running go to `reaper`. All three must outlive this run.
  ChildRun(EventLoop& loop, DeadlineList& deadlines, ChildReaper& reaper)
      : loop_(loop), deadlines_(deadlines), reaper_(reaper) {}
  ~ChildRun();  // cancels a run still going and hands its program to the reaper
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  // Bounds of one run; 0 means none. Set before Start.
  struct Limits {
    std::chrono::milliseconds timeout{0};  // from the start of the program
    unsigned long long outputBytes = 0;    // the output file may not reach this size
  };
  void SetLimits(Limits limits) { limits_ = limits; }
  // Kept as long as the body is: let go once the body has been written to the program or
  // dropped (the program closed its input, or the run ended). Set before Start.
  void KeepWithBody(std::shared_ptr<void> keep) { bodyKeep_ = std::move(keep); }

  // Starts the program, on the loop's thread. The output descriptor stays the caller's, who
  // keeps it open until `notify` has been called: the run hands it to the program and looks at
  // its size when the program has ended, and copies it for neither. `notify` is called once, on the
  // loop's thread, as the run's last act: from within Start itself when the program could not
  // be started. False when the run cannot be set up (no descriptor for its input); then
  // nothing was started and `notify` is never called.
  bool Start(ProcessSpec spec, std::string body, int outputFd, Notify notify);

  // Ends a run still going: the program is stopped. On the loop's thread, any number of times.
  void Cancel();

  // Hands the program of a run that is over to ChildReaper, which stops what is left of its
  // process group. On the loop's thread.
  void Join();

 private:
  // One registration on the loop each: the program's pidfd, and the write end of its input.
  class Watch : public EventHandler {
   public:
    Watch(ChildRun& run, void (ChildRun::*onEvents)(std::uint32_t))
        : run_(run), onEvents_(onEvents) {}
    void OnEvents(std::uint32_t events) override { (run_.*onEvents_)(events); }

   private:
    ChildRun& run_;
    void (ChildRun::*onEvents_)(std::uint32_t);
  };

  void OnProgramEnded(std::uint32_t events);
  void OnInputWritable(std::uint32_t events);
  ChildOutcome Ended();
  void CloseInput();
  void Finish(ChildOutcome outcome);

  EventLoop& loop_;
  DeadlineList& deadlines_;
  ChildReaper& reaper_;
  Limits limits_;
  std::string body_;
  std::size_t written_ = 0;
  std::shared_ptr<void> bodyKeep_;
  int outputFd_ = -1;  // the caller's, while the run goes
  UniqueFd inputFd_;   // the write end of the program's standard input, while the body goes
  UniqueFd pidfd_;
  pid_t pid_ = -1;
  Watch endWatch_{*this, &ChildRun::OnProgramEnded};
  Watch inputWatch_{*this, &ChildRun::OnInputWritable};
  Deadline timeUp_{[this] { Finish(ChildOutcome::kTimedOut); }};
  Notify notify_;
  bool running_ = false;  // started, and Finish has not been called yet
  // Set by Finish, handed to the reaper by Join.
  pid_t orphanPid_ = -1;
  UniqueFd orphanPidfd_;
};

}  // namespace platform
