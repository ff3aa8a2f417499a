#include "platform/child_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/child_reaper.h"

namespace platform {

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

ChildRun::~ChildRun() {
  Cancel();
  Join();
}

bool ChildRun::Start(ProcessSpec spec, std::string body, int outputFd, Notify notify) {
  int pipeFds[2];
  if (outputFd < 0 || pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  outputFd_ = outputFd;
  UniqueFd readEnd(pipeFds[0]);
  inputFd_.reset(pipeFds[1]);
  body_ = std::move(body);
  notify_ = std::move(notify);
  running_ = true;
  // One byte more than the limit may be written, so that output of exactly the limit is told
  // apart from output that went past it. The run looks at the output file's size at the end.
  if (limits_.outputBytes > 0) spec.fileSizeLimit = limits_.outputBytes + 1;
  pid_ = StartProcess(spec, readEnd.get(), outputFd_);
  readEnd.reset();
  if (pid_ < 0) {
    Finish(ChildOutcome::kFailed);
    return true;
  }
  pidfd_.reset(PidfdOpen(pid_));
  if (!pidfd_.valid() || !loop_.Add(endWatch_, pidfd_.get(), EPOLLIN)) {
    // Its end could not be watched without blocking: it is stopped rather than left.
    inputFd_.reset();
    kill(pid_, SIGKILL);
    WaitForChild(pid_);
    pid_ = -1;
    pidfd_.reset();
    Finish(ChildOutcome::kFailed);
    return true;
  }
  if (limits_.timeout.count() > 0) deadlines_.Set(timeUp_, limits_.timeout);
  // The write end is closed once the body is in, so that a program that reads its standard
  // input to the end sees the end after CONTENT_LENGTH bytes. A body that the pipe takes at
  // once, as most do, needs no watch; only the program's own end of the pipe blocks.
  if (!body_.empty()) {
    fcntl(inputFd_.get(), F_SETFL, O_NONBLOCK);
    OnInputWritable(EPOLLOUT);
    if (running_ && inputFd_.valid() && !loop_.Add(inputWatch_, inputFd_.get(), EPOLLOUT))
      Finish(ChildOutcome::kFailed);
  } else {
    CloseInput();
  }
  return true;
}

void ChildRun::Cancel() {
  if (running_) Finish(ChildOutcome::kCancelled);
}

void ChildRun::Join() {
  if (orphanPidfd_.valid()) reaper_.Adopt(orphanPid_, std::move(orphanPidfd_));
  orphanPid_ = -1;
}

void ChildRun::OnInputWritable(std::uint32_t events) {
  // A write into a pipe whose reader has gone fails with EPIPE: the server ignores SIGPIPE
  // (IgnoreServerSignals). A program that closed its standard input gets no more of the body;
  // it may still answer.
  bool gone = !(events & EPOLLOUT);
  while (!gone && written_ < body_.size()) {
    const ssize_t n = write(inputFd_.get(), body_.data() + written_, body_.size() - written_);
    if (n > 0)
      written_ += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EAGAIN)
      return;  // the rest when the program has read some
    else if (n < 0 && errno != EINTR)
      gone = true;
  }
  CloseInput();
}

void ChildRun::CloseInput() {
  loop_.Remove(inputWatch_);
  inputFd_.reset();
  std::string().swap(body_);
  bodyKeep_.reset();
}

void ChildRun::OnProgramEnded(std::uint32_t) { Finish(Ended()); }

// The program has ended. Its output is complete, unless the file size limit stopped it
// (SIGXFSZ), or it went past the limit and ended on its own (having ignored the signal, say).
// It is looked at without being reaped: while it is unreaped, its process group id cannot be
// taken by another, so that ChildReaper can still stop what it left running.
ChildOutcome ChildRun::Ended() {
  if (limits_.outputBytes == 0) return ChildOutcome::kDone;
  siginfo_t info{};
  int result;
  do {
    result = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (result < 0 && errno == EINTR);
  const bool killed = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
  struct stat output {};
  const bool tooLarge = (result == 0 && killed && info.si_status == SIGXFSZ) ||
                        (fstat(outputFd_, &output) == 0 &&
                         static_cast<unsigned long long>(output.st_size) > limits_.outputBytes);
  return tooLarge ? ChildOutcome::kOutputTooLarge : ChildOutcome::kDone;
}

// Cancelled, out of time, or ended: the program, unreaped either way, goes to ChildReaper at
// Join, which stops its group (what the program left running goes with it) and reaps it.
void ChildRun::Finish(ChildOutcome outcome) {
  running_ = false;
  loop_.Remove(endWatch_);
  deadlines_.Clear(timeUp_);
  CloseInput();
  outputFd_ = -1;
  if (pid_ >= 0) {
    orphanPid_ = pid_;
    orphanPidfd_ = std::move(pidfd_);
  }
  pid_ = -1;
  Notify notify = std::move(notify_);
  notify(outcome);
}

}  // namespace platform
