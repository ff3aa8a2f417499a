#include "platform/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/child_reaper.h"

namespace platform {

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

void WaitFor(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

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
  Cancel();
  Join();
  CloseFd(cancelFd_);
  CloseFd(outputFd_);
}

bool ChildRun::Start(ProcessSpec spec, std::string body, int outputFd, Notify notify) {
  cancelFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  outputFd_ = fcntl(outputFd, F_DUPFD_CLOEXEC, 3);
  if (cancelFd_ < 0 || outputFd_ < 0) {
    CloseFd(cancelFd_);
    CloseFd(outputFd_);
    return false;
  }
  spec_ = std::move(spec);
  body_ = std::move(body);
  notify_ = std::move(notify);
  try {
    thread_ = std::thread(&ChildRun::Run, this);
  } catch (const std::system_error&) {
    CloseFd(cancelFd_);
    CloseFd(outputFd_);
    return false;
  }
  return true;
}

void ChildRun::Cancel() {
  if (cancelFd_ < 0) return;
  std::uint64_t one = 1;
  while (write(cancelFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void ChildRun::Join() {
  if (thread_.joinable()) thread_.join();
  if (orphanPidfd_ >= 0) reaper_.Adopt(orphanPid_, UniqueFd(orphanPidfd_));
  orphanPidfd_ = -1;
  orphanPid_ = -1;
}

void ChildRun::Run() {
  BlockSigpipe();
  ChildOutcome outcome = ChildOutcome::kFailed;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) == 0) {
    // Only the worker's end is non-blocking: the program reads as from any pipe.
    fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
    pid_t pid = StartProcess(spec_, pipeFds[0], outputFd_);
    close(pipeFds[0]);
    CloseFd(outputFd_);
    if (pid < 0) {
      close(pipeFds[1]);
    } else {
      int pidfd = PidfdOpen(pid);
      if (pidfd < 0) {
        // Its end could not be watched without blocking: it is stopped rather than left.
        close(pipeFds[1]);
        kill(pid, SIGKILL);
        WaitFor(pid);
      } else {
        outcome = WriteBodyAndWait(pid, pidfd, pipeFds[1]);
      }
    }
  }
  CloseFd(outputFd_);
  notify_(outcome);
}

ChildOutcome ChildRun::WriteBodyAndWait(pid_t pid, int pidfd, int writeFd) {
  std::size_t written = 0;
  // The write end is closed once the body is in, so that a program that reads its standard
  // input to the end sees the end after CONTENT_LENGTH bytes.
  if (body_.empty()) CloseFd(writeFd);
  bool waitFailed = false;
  for (;;) {
    pollfd fds[3] = {{pidfd, POLLIN, 0}, {cancelFd_, POLLIN, 0}, {writeFd, POLLOUT, 0}};
    if (poll(fds, writeFd >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      waitFailed = true;
      break;
    }
    if (fds[0].revents) {
      // The program has ended; what it wrote is complete.
      CloseFd(writeFd);
      WaitFor(pid);
      close(pidfd);
      return ChildOutcome::kDone;
    }
    if (fds[1].revents) break;
    if (writeFd >= 0 && fds[2].revents) {
      bool gone = !(fds[2].revents & POLLOUT);
      if (!gone) {
        ssize_t n = write(writeFd, body_.data() + written, body_.size() - written);
        if (n > 0)
          written += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
          gone = true;
      }
      if (gone) DiscardSigpipe();
      // A program that closed its standard input gets no more of the body; it may still answer.
      if (gone || written == body_.size()) CloseFd(writeFd);
    }
  }
  // Cancelled, or the wait failed: the program runs on and is reaped when it ends.
  CloseFd(writeFd);
  orphanPid_ = pid;
  orphanPidfd_ = pidfd;
  return waitFailed ? ChildOutcome::kFailed : ChildOutcome::kCancelled;
}

}  // namespace platform
