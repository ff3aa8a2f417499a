#include "platform/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/unique_fd.h"

namespace platform {
namespace {

// A descriptor at 3 or above, so that placing the program's standard descriptors cannot
// overwrite it. Returns fd itself when it already is; a copy (close-on-exec) otherwise.
int AboveStandard(int fd) { return fd >= 3 ? fd : fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// The descriptor limit the server was started with, when RaiseDescriptorLimit changed it.
// Written once at start, before any thread; read only afterwards.
rlimit startDescriptorLimit{};
bool descriptorLimitRaised = false;

// Everything the child needs, made before it starts: the child shares the server's memory
// until its exec (vfork), so it may only make system calls and must not write to memory.
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* folder;
  int input;
  int output;
  // Where the child reports the errno of a start that failed: the parent's memory, which the
  // child shares until its exec, or the write end of a pipe (see kReportThroughPipe).
  int* error;
  int report;
  const rlimit* fileSize;     // RLIMIT_FSIZE to set, or null
  const rlimit* descriptors;  // RLIMIT_NOFILE to set, or null
};

// A ThreadSanitizer build runs vfork as fork, so that the child's memory is its own and a
// failed start can only be told through a pipe (close-on-exec: it closes unwritten when the
// exec succeeds). Every other build lets the child write the errno into the parent's memory:
// once vfork returns, the child has either started the program or written the errno and
// ended, and the pipe's four system calls, and the wait for the exec to close it, are saved.
#if defined(__SANITIZE_THREAD__)
constexpr bool kReportThroughPipe = true;
#else
constexpr bool kReportThroughPipe = false;
#endif

// The signals whose action the server changes, every one of them to "ignore": a write into a
// pipe or socket whose reader has gone (SIGPIPE) and a write past a file size limit (SIGXFSZ)
// then fail with an error that the writer handles, instead of ending the server. It catches no
// signal (a loop takes SIGINT and SIGTERM through a signalfd). IgnoreServerSignals sets these,
// and a program's child sets them back: what is ignored survives an exec, where a caught
// signal is set back by the exec itself.
constexpr int kServerIgnores[] = {SIGPIPE, SIGXFSZ};

// Every signal that is ignored once IgnoreServerSignals has run: the server's own and those it
// was started with ignored (by nohup, or a shell's background job). Written once at start,
// before any thread; read only afterwards. A count below 0: not known, and a program's child
// sets every signal back.
int ignoredSignals[NSIG];
int ignoredCount = -1;

// A program starts with every signal at its default action and none blocked, as it would from
// a shell; the server blocks signals in its threads. Setting back only what is ignored saves
// the child 60-odd system calls while the worker waits for its exec.
void ResetSignals() {
  struct sigaction standard = {};
  standard.sa_handler = SIG_DFL;
  if (ignoredCount >= 0) {
    for (int i = 0; i < ignoredCount; ++i) sigaction(ignoredSignals[i], &standard, nullptr);
  } else {
    for (int signo = 1; signo < NSIG; ++signo) {
      if (signo != SIGKILL && signo != SIGSTOP) sigaction(signo, &standard, nullptr);
    }
  }
}

// Last before the exec, so that no signal is taken on the stack the child shares with the
// worker: the mask survives the exec.
void UnblockSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void ReportStartError(int report, int error) {
  while (write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
}

void ReportStartError(const ChildSetup& setup, int error) {
  if (kReportThroughPipe)
    ReportStartError(setup.report, error);
  else
    *setup.error = error;
}

[[noreturn]] void RunChild(const ChildSetup& setup) {
  ResetSignals();

  // setpgid and setrlimit are plain system calls, safe between vfork and exec. A limit that
  // cannot be set fails the start: the program would run unbounded.
  int error = 0;
  if (setpgid(0, 0) != 0 || (setup.fileSize && setrlimit(RLIMIT_FSIZE, setup.fileSize) != 0) ||
      (setup.descriptors && setrlimit(RLIMIT_NOFILE, setup.descriptors) != 0) ||
      dup2(setup.input, 0) < 0 || dup2(setup.output, 1) < 0 || dup2(setup.output, 2) < 0 ||
      chdir(setup.folder) != 0) {
    error = errno;
  } else {
    // Every descriptor of the server is close-on-exec already; this makes sure of it. Marked
    // rather than closed here: the exec closes them once the parent, which waits for the exec,
    // has been let go, so that the parent does not wait for as many closes as the server has
    // descriptors. A kernel without the flag (before 5.11) closes them now.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      if (kReportThroughPipe) {
        close_range(3, setup.report - 1, 0);
        close_range(setup.report + 1, ~0U, 0);
      } else {
        close_range(3, ~0U, 0);
      }
    }
    UnblockSignals();
    execve(setup.path, setup.argv, setup.envp);
    error = errno;
  }
  ReportStartError(setup, error);
  _exit(127);
}

// vfork rather than fork: copying the page tables of a large threaded server costs
// milliseconds per program, and vfork copies nothing. The calling worker waits until the
// child's exec. Signals stay blocked meanwhile, so that no handler of the server runs on the
// shared stack; the child unblocks them just before its exec. A function of its own, so that
// no variable of the caller lives across the vfork.
[[gnu::noinline]] pid_t SpawnChild(const ChildSetup& setup) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = vfork();
  if (pid == 0) RunChild(setup);
  int error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return pid;
}

// The errno the child reported, or 0 when its exec succeeded (the pipe closed unwritten).
int ReadStartReport(int fd) {
  int error = 0;
  ssize_t n;
  do {
    n = read(fd, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

}  // namespace

std::vector<std::string_view> EnvironmentEntries(const std::vector<char>& block) {
  std::vector<std::string_view> entries;
  std::size_t at = 0;
  while (at < block.size() && block[at] != '\0') {
    const void* end = std::memchr(block.data() + at, '\0', block.size() - at);
    if (!end) break;  // an unterminated tail is no entry
    std::size_t length = static_cast<const char*>(end) - (block.data() + at);
    entries.emplace_back(block.data() + at, length);
    at += length + 1;
  }
  return entries;
}

pid_t StartProcess(const ProcessSpec& spec, int inputFd, int outputFd) {
  std::vector<char*> argv;
  for (const std::string& argument : spec.arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The block's entries are NUL-terminated in place, so they can be handed over as they are.
  std::vector<char*> envp;
  for (std::string_view entry : EnvironmentEntries(spec.environment))
    envp.push_back(const_cast<char*>(entry.data()));
  envp.push_back(nullptr);

  // Copies made here close themselves on every path; the caller's descriptors stay its own.
  UniqueFd inputCopy, outputCopy, reportRead, reportWrite;
  int input = AboveStandard(inputFd);
  if (input != inputFd) inputCopy.reset(input);
  int output = AboveStandard(outputFd);
  if (output != outputFd) outputCopy.reset(output);
  int error = 0;
  if (input < 0 || output < 0) error = errno;
  int report[2];
  if (!error && kReportThroughPipe) {
    if (pipe2(report, O_CLOEXEC) != 0) {
      error = errno;
    } else {
      reportRead.reset(report[0]);
      reportWrite.reset(report[1]);
      if (report[1] < 3) {
        int above = AboveStandard(report[1]);
        if (above < 0) error = errno;
        reportWrite.reset(above);
      }
    }
  }
  // The limit is made hard as well, so that the program cannot raise it again; a hard limit
  // of the server's that is lower already bounds it.
  rlimit fileSize{};
  const bool limitFileSize = spec.fileSizeLimit > 0 && getrlimit(RLIMIT_FSIZE, &fileSize) == 0 &&
                             spec.fileSizeLimit < fileSize.rlim_max;
  if (limitFileSize) fileSize = {spec.fileSizeLimit, spec.fileSizeLimit};
  pid_t pid = -1;
  int startError = 0;  // written by the child when its start fails
  if (!error) {
    ChildSetup setup{spec.path.c_str(),
                     argv.data(),
                     envp.data(),
                     spec.folder.c_str(),
                     input,
                     output,
                     &startError,
                     reportWrite.get(),
                     limitFileSize ? &fileSize : nullptr,
                     descriptorLimitRaised ? &startDescriptorLimit : nullptr};
    pid = SpawnChild(setup);
    if (pid < 0) error = errno;
  }
  reportWrite.reset();  // the child's copy alone keeps the pipe open until its exec
  if (pid > 0) {
    error = kReportThroughPipe ? ReadStartReport(reportRead.get()) : startError;
    if (error) {
      WaitForChild(pid);
      pid = -1;
    }
  }
  if (error) {
    errno = error;
    return -1;
  }
  return pid;
}

void IgnoreServerSignals() {
  int count = 0;
  for (int signo = 1; signo < NSIG; ++signo) {
    struct sigaction found = {};
    if (sigaction(signo, nullptr, &found) == 0 && !(found.sa_flags & SA_SIGINFO) &&
        found.sa_handler == SIG_IGN)
      ignoredSignals[count++] = signo;
  }
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  for (int signo : kServerIgnores) {
    sigaction(signo, &ignore, nullptr);
    bool listed = false;
    for (int i = 0; i < count; ++i) listed = listed || ignoredSignals[i] == signo;
    if (!listed) ignoredSignals[count++] = signo;
  }
  ignoredCount = count;
}

void KeepLargeBlocksApart() {
  // The C library's own default, but fixed: set, it no longer rises to the size of each
  // mapped block freed, after which such blocks would come from the heap and stay there.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void ReleaseFreedMemory() { malloc_trim(0); }

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlimit found = limit;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  startDescriptorLimit = found;
  descriptorLimitRaised = true;
}

bool StartDetachedProgram(const std::string& path, const std::vector<std::string>& arguments,
                          const std::string& folder) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // Its standard descriptors are the null device: what a desktop program writes there (an
  // editor's escape sequences, a launcher's warnings) must not mix with the server's output.
  UniqueFd nothing(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (nothing.get() < 0) return false;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  UniqueFd reportRead(report[0]), reportWrite(report[1]);
  // fork, not vfork: the middle child forks again. Between fork and exec the children make
  // system calls only, since another thread may have held a lock of the allocator.
  const pid_t middle = fork();
  if (middle == 0) {
    // A session of its own, and a parent that ends at once, so that the program is nobody's
    // child here and no signal to the desktop's group or terminal reaches it.
    setsid();
    const pid_t program = fork();
    if (program == 0) {
      ResetSignals();
      UnblockSignals();
      // Lowering a soft limit cannot fail.
      if (descriptorLimitRaised) setrlimit(RLIMIT_NOFILE, &startDescriptorLimit);
      for (int standard = 0; standard < 3; ++standard) dup2(nothing.get(), standard);
      if (folder.empty() || chdir(folder.c_str()) == 0) execv(argv[0], argv.data());
      ReportStartError(report[1], errno);
      _exit(127);
    }
    if (program < 0) ReportStartError(report[1], errno);
    _exit(0);
  }
  if (middle < 0) return false;
  reportWrite.reset();  // the program's copy alone keeps the pipe open until its exec
  WaitForChild(middle);
  const int error = ReadStartReport(reportRead.get());
  if (error) errno = error;
  return error == 0;
}

int CreatePrivateTempFile(const char* prefix) {
  const char* folder = std::getenv("TMPDIR");
  if (!folder || !*folder) folder = "/tmp";
  int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = folder;
  if (name.back() != '/') name += '/';
  name += prefix;
  name += "XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

int UsableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

void WaitForChild(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace platform
