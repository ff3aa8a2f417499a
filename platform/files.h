#pragma once

// Files as the server uses them: a regular file opened for serving, reads at an offset, and an
// append that writes a heading into an empty file. Folders being listed: folder_reader.h.

#include <cstddef>
#include <string>

#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace platform {

enum class OpenResult { kOpened, kNotRegular, kFailed };

struct OpenedFile {
  UniqueFd fd;
  long long size = 0;
  TimeValue modified = 0;
};

// Opens a file for reading without blocking (a FIFO cannot stall the caller) and keeps it
// only when it is a regular file. After kFailed errno tells why.
OpenResult OpenRegularFile(const std::string& path, OpenedFile& out);

// Whether a file system of this type (statfs's f_type) tells inotify of every change to its
// files. Local disk and memory file systems do; network and user-space ones (NFS, SMB, FUSE)
// accept watches and tell nothing of changes made elsewhere, and an overlay does not tell of
// changes made to its lower layers. Only the types known to tell are trusted.
bool FileSystemSendsChanges(long type);

// The whole of a small regular file held open as `fd` and named by `path`, read for a cache
// that the file's watch keeps true: only when the path names that very file and no link, the
// file system is one that sends changes, and the file holds at most `most` bytes.
struct FileSnapshot {
  std::string bytes;
  TimeValue modified = 0;
};
bool SnapshotSmallFile(int fd, const std::string& path, std::size_t most, FileSnapshot& out);

// The size of an open file, or -1.
long long FileSize(int fd);

// Bytes read at the offset (0 at the end), or -1; the descriptor's own position stays.
long long ReadAt(int fd, void* buffer, std::size_t count, long long offset);

enum class ReadResult { kRead, kMissing, kFailed };

// The whole file into `bytes`. kMissing when it does not exist; after kFailed errno tells why
// (EISDIR for a folder).
ReadResult ReadWholeFile(const std::string& path, std::string& bytes);

enum class AppendResult {
  kWritten,
  kWait,    // not written: the file is locked elsewhere, the disk is full, or descriptors are out
  kFailed,  // not written, and waiting would not help (not a regular file, no permission)
};

// Appends text to a file, creating it (mode 0644), with `heading` first when the file is
// empty. Other writers are locked out meanwhile; a lock held elsewhere is not waited for. Only
// a regular file is written, and never through a symbolic link planted under its name. A
// write that fails part way is undone (the file is cut back to its size before), so that no
// torn line is left. On failure error is "<path>: <reason>".
AppendResult AppendWithHeading(const std::string& path, const std::string& heading,
                               const std::string& text, std::string& error);

// The user's home folder ($HOME, else the password database, else "/").
std::string HomeFolder();
// The running program's own path.
std::string ProgramPath();
// The machine's host name, or "localhost" when it has none.
std::string HostName();

}  // namespace platform
