#include "platform/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace platform {
namespace {

// Another writer holds the lock only while it appends. The caller is a writer thread, not
// the event loop, so it can afford to wait; a program that keeps the file locked for longer
// than this costs the caller this one append.
constexpr int kLockAttempts = 500;
constexpr std::chrono::milliseconds kLockPause(10);

bool Fail(const std::string& path, int code, std::string& error) {
  error = path + ": " + std::strerror(code);
  return false;
}

bool LockExclusive(int fd) {
  for (int attempt = 0;; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || attempt + 1 >= kLockAttempts) return false;
    std::this_thread::sleep_for(kLockPause);
  }
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;  // a regular file that takes nothing would otherwise loop forever
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

OpenResult OpenRegularFile(const std::string& path, OpenedFile& out) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return OpenResult::kFailed;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return OpenResult::kFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return OpenResult::kNotRegular;
  }
  out.fd = fd;
  out.size = st.st_size;
  out.modified = static_cast<TimeValue>(st.st_mtim.tv_sec);
  return OpenResult::kOpened;
}

long long ReadAt(int fd, void* buffer, std::size_t count, long long offset) {
  ssize_t n;
  do {
    n = pread(fd, buffer, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

void CloseDescriptor(int fd) {
  if (fd >= 0) close(fd);
}

bool AppendWithHeading(const std::string& path, const std::string& heading, const std::string& text,
                       std::string& error) {
  // Without O_NONBLOCK a FIFO of that name would hold the open until a reader came; only a
  // regular file is appended to.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0 && errno == ENXIO) {
    error = path + ": not a regular file";  // a FIFO that nobody reads
    return false;
  }
  if (fd < 0) return Fail(path, errno, error);
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    int code = errno;
    close(fd);
    return Fail(path, code, error);
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    error = path + ": not a regular file";
    return false;
  }
  if (!LockExclusive(fd)) {
    int code = errno;
    close(fd);
    if (code == EWOULDBLOCK) {
      error = path + ": another program keeps the file locked";
      return false;
    }
    return Fail(path, code, error);
  }
  // The size is read under the lock, so two writers cannot both see an empty file and both
  // write the heading.
  if (fstat(fd, &info) != 0) {
    int code = errno;
    close(fd);
    return Fail(path, code, error);
  }
  bool written = WriteAll(fd, info.st_size == 0 ? heading + text : text);
  int code = errno;
  // Closing the descriptor also gives up the lock.
  if (close(fd) != 0 && written) {
    written = false;
    code = errno;
  }
  return written ? true : Fail(path, code, error);
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (passwd* entry = getpwuid(getuid())) {
    if (entry->pw_dir && *entry->pw_dir) return entry->pw_dir;
  }
  return "/";
}

std::string ProgramPath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("tpws");
}

std::string HostName() {
  char name[256] = {};
  return gethostname(name, sizeof name - 1) == 0 && name[0] ? name : "localhost";
}

}  // namespace platform
