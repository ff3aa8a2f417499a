#pragma once

// The worker thread of one CGI run. It starts the program with the request body on a pipe
// and its output in the run's output file, writes the body while it also watches the cancel
// event and the program's end, waits for the end, and reports the outcome exactly once.
//
//   Start -> (thread) start program -> write body -> wait -> notify(kDone)
//                     \-> notify(kFailed)       \-> cancel event -> notify(kCancelled)
//
// The thread reads only what Start was given; nothing is shared with the loop's thread but
// the cancel event. A program still running after a cancel is handed to CgiReaper by Join.

#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>

#include "cgi/cgi_process.h"

enum class CgiOutcome {
  kDone,       // the program ran and ended: its output is complete
  kFailed,     // the program could not be started (or its end could not be watched)
  kCancelled,  // the cancel event came first; the program runs on
};

class CCgiWorker {
 public:
  using Notify = std::function<void(CgiOutcome)>;

  CCgiWorker() = default;
  ~CCgiWorker();  // cancels and joins a worker still running
  CCgiWorker(const CCgiWorker&) = delete;
  CCgiWorker& operator=(const CCgiWorker&) = delete;

  // Creates the cancel event and starts the thread. The output descriptor is duplicated; the
  // worker hands its copy to the program and closes it. `notify` is called once, on the worker
  // thread, as its last act. False when the event or the thread cannot be made; then nothing
  // was started and `notify` is never called.
  bool Start(CgiCommand command, std::string body, int outputFd, Notify notify);

  // Signals the cancel event; the worker ends promptly. Any thread, any number of times.
  void Cancel();

  // Waits for the thread to end, then hands a program it left running to CgiReaper. On the
  // loop's thread.
  void Join();

 private:
  void CgiWorker();
  CgiOutcome WriteBodyAndWait(pid_t pid, int pidfd, int writeFd);

  CgiCommand command_;
  std::string body_;
  int outputFd_ = -1;
  int cancelFd_ = -1;
  Notify notify_;
  std::thread thread_;
  // Written by the worker thread, read after Join.
  pid_t orphanPid_ = -1;
  int orphanPidfd_ = -1;
};
