#pragma once

// A child process run from a thread of its own. It starts the program with the given input
// on a pipe and its output in the given file, writes the input while it also watches the
// cancel event and the program's end, waits for the end, and reports the outcome exactly once.
//
//   Start -> (thread) start program -> write body -> wait -> notify(kDone)
//                     \-> notify(kFailed)       \-> cancel event -> notify(kCancelled)
//
// The thread reads only what Start was given; nothing is shared with the loop's thread but
// the cancel event. A program still running after a cancel is handed to the reaper by Join.

#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/process.h"

namespace platform {

class ChildReaper;

enum class ChildOutcome {
  kDone,       // the program ran and ended: its output is complete
  kFailed,     // the program could not be started (or its end could not be watched)
  kCancelled,  // the cancel event came first; the program runs on
};

class ChildRun {
 public:
  using Notify = std::function<void(ChildOutcome)>;

  // Programs left running after a cancel go to `reaper`, which must outlive this run.
  explicit ChildRun(ChildReaper& reaper) : reaper_(reaper) {}
  ~ChildRun();  // cancels and joins a worker still running
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  // Creates the cancel event and starts the thread. The output descriptor is duplicated; the
  // worker hands its copy to the program and closes it. `notify` is called once, on the worker
  // thread, as its last act. False when the event or the thread cannot be made; then nothing
  // was started and `notify` is never called.
  bool Start(ProcessSpec spec, std::string body, int outputFd, Notify notify);

  // Signals the cancel event; the worker ends promptly. Any thread, any number of times.
  void Cancel();

  // Waits for the thread to end, then hands a program it left running to the reaper. On the
  // reaper's loop's thread.
  void Join();

 private:
  void Run();
  ChildOutcome WriteBodyAndWait(pid_t pid, int pidfd, int writeFd);

  ChildReaper& reaper_;
  ProcessSpec spec_;
  std::string body_;
  int outputFd_ = -1;
  int cancelFd_ = -1;
  Notify notify_;
  std::thread thread_;
  // Written by the worker thread, read after Join.
  pid_t orphanPid_ = -1;
  int orphanPidfd_ = -1;
};

}  // namespace platform
