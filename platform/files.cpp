#include "platform/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

bool Fail(const std::string& path, int code, std::string& error) {
  error = path + ": " + std::strerror(code);
  return false;
}

// Another writer holds the lock only while it appends; one that holds it longer makes the
// caller try again later, never wait here.
bool LockExclusive(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Failures that go away by themselves: another writer's lock, a full disk or quota, a file
// size limit, and a process or system out of descriptors (which any client can bring about
// by holding connections open; they come back as connections end).
bool WorthWaiting(int code) {
  return code == EWOULDBLOCK || code == ENOSPC || code == EDQUOT || code == EFBIG ||
         code == EMFILE || code == ENFILE;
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
  out.fd.reset(fd);
  out.size = st.st_size;
  out.modified = static_cast<TimeValue>(st.st_mtim.tv_sec);
  return OpenResult::kOpened;
}

bool FileSystemSendsChanges(long type) {
  // The magic numbers of linux/magic.h, spelt out: that header is not everywhere.
  constexpr unsigned long kTrusted[] = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0x01021994,  // tmpfs
      0xF2F52010,  // f2fs
      0x2FC12FC1,  // zfs
      0x3153464A,  // jfs
      0x52654973,  // reiserfs
      0x858458F6,  // ramfs
      0xCAFE4A11,  // bcachefs
  };
  const unsigned long bits = static_cast<unsigned long>(type) & 0xFFFFFFFFUL;
  for (unsigned long trusted : kTrusted)
    if (bits == trusted) return true;
  return false;
}

bool SnapshotSmallFile(int fd, const std::string& path, std::size_t most, FileSnapshot& out) {
  struct stat opened;
  struct stat named;
  struct statfs system;
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size < 0 ||
      static_cast<unsigned long long>(opened.st_size) > most)
    return false;
  // Renamed over since it was opened, or reached through a link whose target lies outside
  // what the watch sees: the path's changes would not be this file's.
  if (lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
    return false;
  if (fstatfs(fd, &system) != 0 || !FileSystemSendsChanges(static_cast<long>(system.f_type)))
    return false;
  const std::size_t size = static_cast<std::size_t>(opened.st_size);
  out.bytes.resize(size + 1);
  std::size_t have = 0;
  while (have < size + 1) {
    long long n =
        ReadAt(fd, out.bytes.data() + have, size + 1 - have, static_cast<long long>(have));
    if (n < 0) return false;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // A file that grew or shrank while it was read is left to the next request.
  if (have != size) return false;
  out.bytes.resize(size);
  out.modified = static_cast<TimeValue>(opened.st_mtim.tv_sec);
  return true;
}

long long FileSize(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

long long ReadAt(int fd, void* buffer, std::size_t count, long long offset) {
  ssize_t n;
  do {
    n = pread(fd, buffer, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

ReadResult ReadWholeFile(const std::string& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return ReadResult::kFailed;
  }
  // Read straight into `bytes`, sized by the file's length and a byte more, so that one read
  // takes a file that did not grow and the next sees its end. A file that says 0 (those of
  // /proc) or that grew meanwhile gets a text twice as long each time it fills. Through a
  // buffer of its own, the system's type table cost the first thread 16 kB of stack for good
  // and left the heap with the pieces of each doubling.
  std::size_t filled = 0;
  bytes.resize(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 1024);
  for (;;) {
    if (filled == bytes.size()) bytes.resize(2 * bytes.size());
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      bytes.clear();
      errno = error;
      return ReadResult::kFailed;
    }
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  bytes.resize(filled);
  return ReadResult::kRead;
}

AppendResult AppendWithHeading(const std::string& path, const std::string& heading,
                               const std::string& text, std::string& error) {
  auto failed = [&](int code) {
    Fail(path, code, error);
    return WorthWaiting(code) ? AppendResult::kWait : AppendResult::kFailed;
  };
  // Without O_NONBLOCK a FIFO of that name would hold the open until a reader came; only a
  // regular file is appended to. O_NOFOLLOW: a link planted under the log's name (by whoever
  // may write into the folder) must not make the server write into the file it points to.
  int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0644);
  if (fd < 0 && errno == ENXIO) {
    error = path + ": not a regular file";  // a FIFO that nobody reads
    return AppendResult::kFailed;
  }
  if (fd < 0 && errno == ELOOP) {
    error = path + ": is a symbolic link, which is not written through";
    return AppendResult::kFailed;
  }
  if (fd < 0) return failed(errno);
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    int code = errno;
    close(fd);
    return failed(code);
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    error = path + ": not a regular file";
    return AppendResult::kFailed;
  }
  if (!LockExclusive(fd)) {
    int code = errno;
    close(fd);
    if (code == EWOULDBLOCK) {
      error = path + ": another program keeps the file locked";
      return AppendResult::kWait;
    }
    return failed(code);
  }
  // The size is read under the lock, so two writers cannot both see an empty file and both
  // write the heading, and a failed write can be cut back to it.
  if (fstat(fd, &info) != 0) {
    int code = errno;
    close(fd);
    return failed(code);
  }
  bool written = WriteAll(fd, info.st_size == 0 ? heading + text : text);
  int code = errno;
  if (!written) {
    while (ftruncate(fd, info.st_size) != 0 && errno == EINTR) {
    }
  }
  // Closing the descriptor also gives up the lock.
  if (close(fd) != 0 && written) {
    written = false;
    code = errno;
  }
  return written ? AppendResult::kWritten : failed(code);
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
