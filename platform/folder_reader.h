#pragma once

// A folder held open while it is listed: its names are read once, with the kind each entry
// has as far as the folder itself says, and each entry is examined later, relative to the
// open folder, when it is needed. Reading a large folder thus costs one pass over its
// entries and one look-up per entry that is shown, with no path built or walked again.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/clock.h"

namespace platform {

struct FolderEntryInfo {
  bool isFolder = false;
  unsigned long long size = 0;
  TimeValue modified = 0;
  std::uint64_t device = 0;  // the file system it lies on
};

class FolderReader {
 public:
  FolderReader() = default;
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;
  ~FolderReader();

  // Called with each name and whether the entry is a folder.
  using NameSink = std::function<void(const char* name, bool isFolder)>;

  // Opens the folder and hands its names to found in the order the file system gives them,
  // "." and ".." left out. An entry whose kind the folder does not tell (a link, or a file
  // system without entry types) is examined now, links followed; one that cannot be examined
  // (a dangling link, one that vanished) is left out, since it could not be served either.
  // False when the folder cannot be opened or read to its end; the names handed out so far
  // are then no whole folder.
  bool Open(const std::string& path, const NameSink& found);

  // The entry's kind, size and last-write time, links followed; false when it has vanished
  // or may not be examined, or when no folder is open.
  bool Examine(const char* name, FolderEntryInfo& out) const;

  // Whether some entry of the folder last opened was a link or did not tell its kind: what
  // such an entry shows can change where no watch of this folder looks.
  bool sawLinks() const { return sawLinks_; }
  // The open folder's file system, and whether that kind of file system tells inotify of
  // every change made to it; false when no folder is open.
  bool DescribeFileSystem(std::uint64_t& device, bool& sendsChanges) const;

 private:
  void Close();

  int fd_ = -1;
  bool sawLinks_ = false;
};

}  // namespace platform
