#include "hits/hit_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "http/request.h"

namespace {

constexpr const char* kLineTimeFormat = "%m/%d/%y %H:%M:%S";
constexpr const char* kFileNameFormat = " Log %Y%m%d.hsl";
constexpr const char* kHeadingDateFormat = "%A, %B %d, %Y";

// Another writer holds the lock only while it appends a line, so a short wait is enough to
// get it; a program that keeps the file locked for longer costs this one line, never the
// event loop's responsiveness.
constexpr int kLockAttempts = 50;
constexpr std::chrono::milliseconds kLockPause(1);

bool Fail(const std::string& fileName, int code, std::string& error) {
  error = fileName + ": " + std::strerror(code);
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

std::string EscapeControlBytes(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatLogLine(const CRequest& request) {
  char status[32];
  std::snprintf(status, sizeof status, " %03d  \t", request.status);
  std::string line = status;
  line += request.peerAddress;
  line += '\t';
  line += platform::FormatLocal(request.startTime, kLineTimeFormat);
  line += '\t';
  line += EscapeControlBytes(request.url);
  line += ' ';
  if (!request.queryString.empty()) {
    line += "? ";
    line += EscapeControlBytes(request.queryString);
  }
  line += "\r\n";
  return line;
}

std::string LogFileName(const std::string& baseTitle, platform::TimeValue startTime) {
  return baseTitle + platform::FormatLocal(startTime, kFileNameFormat);
}

std::string LogHeading(platform::TimeValue startTime) {
  return "Hit Log for " + platform::FormatLocal(startTime, kHeadingDateFormat) + "\r\n\r\n";
}

bool AppendLogLine(const std::string& fileName, platform::TimeValue startTime,
                   const std::string& line, std::string& error) {
  int fd = open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(fileName, errno, error);
  if (!LockExclusive(fd)) {
    int code = errno;
    close(fd);
    return Fail(fileName, code, error);
  }
  // The size is read under the lock, so two writers cannot both see an empty file and both
  // write the heading.
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    int code = errno;
    close(fd);
    return Fail(fileName, code, error);
  }
  std::string text = info.st_size == 0 ? LogHeading(startTime) + line : line;
  bool written = WriteAll(fd, text);
  int code = errno;
  // Closing the descriptor also gives up the lock.
  if (close(fd) != 0 && written) {
    written = false;
    code = errno;
  }
  return written ? true : Fail(fileName, code, error);
}
