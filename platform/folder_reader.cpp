#include "platform/folder_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace platform {
namespace {

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

FolderReader::~FolderReader() { Close(); }

void FolderReader::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool FolderReader::Open(const std::string& path, const NameSink& found) {
  Close();
  sawLinks_ = false;
  fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return false;
  // The entries are read straight from the descriptor that the look-ups use afterwards: a
  // directory stream would want a descriptor and a buffer of its own.
  alignas(dirent64) char buffer[32 * 1024];
  for (;;) {
    ssize_t got = getdents64(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Close();
      return false;
    }
    if (got == 0) return true;
    for (ssize_t at = 0; at < got;) {
      const auto* item = reinterpret_cast<const dirent64*>(buffer + at);
      at += item->d_reclen;
      if (IsDotOrDotDot(item->d_name)) continue;
      bool isFolder = item->d_type == DT_DIR;
      if (item->d_type == DT_UNKNOWN || item->d_type == DT_LNK) {
        sawLinks_ = true;
        FolderEntryInfo info;
        if (!Examine(item->d_name, info)) continue;
        isFolder = info.isFolder;
      }
      found(item->d_name, isFolder);
    }
  }
}

bool FolderReader::Examine(const char* name, FolderEntryInfo& out) const {
  struct stat info;
  if (fd_ < 0 || fstatat(fd_, name, &info, 0) != 0) return false;
  out.isFolder = S_ISDIR(info.st_mode);
  out.size = out.isFolder ? 0 : static_cast<unsigned long long>(info.st_size);
  out.modified = static_cast<TimeValue>(info.st_mtim.tv_sec);
  out.device = static_cast<std::uint64_t>(info.st_dev);
  return true;
}

bool FolderReader::DescribeFileSystem(std::uint64_t& device, bool& sendsChanges) const {
  struct stat info;
  struct statfs system;
  if (fd_ < 0 || fstat(fd_, &info) != 0 || fstatfs(fd_, &system) != 0) return false;
  device = static_cast<std::uint64_t>(info.st_dev);
  sendsChanges = FileSystemSendsChanges(static_cast<long>(system.f_type));
  return true;
}

}  // namespace platform
