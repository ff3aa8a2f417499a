#include "platform/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/child_reaper.h"
#include "platform/process.h"
#include "platform/worker_pool.h"

namespace platform {

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A write into a pipe whose reader has gone raises SIGPIPE at the writing thread. The worker
// keeps SIGPIPE blocked and takes a raised one off again, so that it depends on no
// process-wide disposition.
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void DiscardSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec zero{};
  while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

}  // namespace

ChildRun::~ChildRun() {
  // A run that Join has seen through needs no cancel, and its worker is serving others.
  if (started_) Cancel();
  Join();
}

bool ChildRun::Start(ProcessSpec spec, std::string body, int outputFd, Notify notify) {
  cancelFd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  outputFd_.reset(fcntl(outputFd, F_DUPFD_CLOEXEC, 3));
  if (!cancelFd_.valid() || !outputFd_.valid()) {
    cancelFd_.reset();
    outputFd_.reset();
    return false;
  }
  spec_ = std::move(spec);
  body_ = std::move(body);
  notify_ = std::move(notify);
  started_ = workers_.Run([this] { Run(); });
  if (!started_) {
    cancelFd_.reset();
    outputFd_.reset();
  }
  return started_;
}

void ChildRun::Cancel() {
  if (!cancelFd_.valid()) return;
  std::uint64_t one = 1;
  while (write(cancelFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void ChildRun::Join() {
  if (started_) {
    std::unique_lock lock(doneMutex_);
    doneChanged_.wait(lock, [this] { return done_; });
    started_ = false;
  }
  if (orphanPidfd_ >= 0) reaper_.Adopt(orphanPid_, UniqueFd(orphanPidfd_));
  orphanPidfd_ = -1;
  orphanPid_ = -1;
}

void ChildRun::Run() {
  BlockSigpipe();
  ChildOutcome outcome = ChildOutcome::kFailed;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) == 0) {
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    // Only the worker's end is non-blocking: the program reads as from any pipe.
    fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK);
    // One byte more than the limit may be written, so that output of exactly the limit is
    // told apart from output that went past it. The worker keeps its copy of the output
    // file to look at its size at the end.
    if (limits_.outputBytes > 0) spec_.fileSizeLimit = limits_.outputBytes + 1;
    pid_t pid = StartProcess(spec_, readEnd.get(), outputFd_.get());
    readEnd.reset();
    if (pid >= 0) {
      int pidfd = PidfdOpen(pid);
      if (pidfd < 0) {
        // Its end could not be watched without blocking: it is stopped rather than left.
        writeEnd.reset();
        kill(pid, SIGKILL);
        WaitForChild(pid);
      } else {
        outcome = WriteBodyAndWait(pid, pidfd, std::move(writeEnd));
      }
    }
  }
  outputFd_.reset();
  DropBody();
  notify_(outcome);
  // The last touch of this object on the worker: once done_ is seen, the run may go.
  std::lock_guard lock(doneMutex_);
  done_ = true;
  doneChanged_.notify_all();
}

void ChildRun::DropBody() {
  std::string().swap(body_);
  bodyKeep_.reset();
}

ChildOutcome ChildRun::WriteBodyAndWait(pid_t pid, int pidfd, UniqueFd writeFd) {
  using Clock = std::chrono::steady_clock;
  const bool timed = limits_.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + limits_.timeout;
  std::size_t written = 0;
  // The write end is closed once the body is in, so that a program that reads its standard
  // input to the end sees the end after CONTENT_LENGTH bytes.
  if (body_.empty()) {
    writeFd.reset();
    DropBody();
  }
  ChildOutcome outcome = ChildOutcome::kCancelled;
  for (;;) {
    int wait = -1;
    if (timed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      // A long time-out is waited for in turns that poll can take.
      wait = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    }
    pollfd fds[3] = {{pidfd, POLLIN, 0}, {cancelFd_.get(), POLLIN, 0}, {writeFd.get(), POLLOUT, 0}};
    const int ready = poll(fds, writeFd.valid() ? 3 : 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      outcome = ChildOutcome::kFailed;
      break;
    }
    if (ready == 0) {
      outcome = ChildOutcome::kTimedOut;
      break;
    }
    if (fds[0].revents) {
      writeFd.reset();
      return Ended(pid, pidfd);
    }
    if (fds[1].revents) break;
    if (writeFd.valid() && fds[2].revents) {
      bool gone = !(fds[2].revents & POLLOUT);
      if (!gone) {
        ssize_t n = write(writeFd.get(), body_.data() + written, body_.size() - written);
        if (n > 0)
          written += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
          gone = true;
      }
      if (gone) DiscardSigpipe();
      // A program that closed its standard input gets no more of the body; it may still answer.
      if (gone || written == body_.size()) {
        writeFd.reset();
        DropBody();
      }
    }
  }
  // Cancelled, out of time, or the wait failed: Join hands the program to ChildReaper, which
  // stops its group and reaps it.
  writeFd.reset();
  orphanPid_ = pid;
  orphanPidfd_ = pidfd;
  return outcome;
}

// The program has ended. Its output is complete, unless the file size limit stopped it
// (SIGXFSZ), or it went past the limit and ended on its own (having ignored the signal, say).
// It is looked at without being reaped: while it is unreaped, its process group id cannot be
// taken by another, so that ChildReaper can still stop what it left running.
ChildOutcome ChildRun::Ended(pid_t pid, int pidfd) {
  bool tooLarge = false;
  if (limits_.outputBytes > 0) {
    siginfo_t info{};
    int result;
    do {
      result = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    const bool killed = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    struct stat output {};
    tooLarge = (result == 0 && killed && info.si_status == SIGXFSZ) ||
               (fstat(outputFd_.get(), &output) == 0 &&
                static_cast<unsigned long long>(output.st_size) > limits_.outputBytes);
  }
  // Unreaped either way: what the program left running in its group is stopped with it.
  orphanPid_ = pid;
  orphanPidfd_ = pidfd;
  return tooLarge ? ChildOutcome::kOutputTooLarge : ChildOutcome::kDone;
}

}  // namespace platform
