#pragma once

// Small files kept in memory, so that a GET of one is answered by one send of the header and
// the body, with no open, fstat or close. The cache is shared by every I/O loop behind one
// lock; it is kept true by a watch on the document's loop of the folders of its files and of
// every folder above them up to the root: a change, an attribute change, a rename or a
// deletion of a file, or of a folder above it, drops its entries at once.
// Before an entry is used, the changes the kernel holds and nobody has read yet are read, so a
// write that returned before the request began is seen by it. When the watch may have missed
// changes (the kernel's queue overflowed) nothing is cached until the next start; a folder that
// cannot be watched (past the user's watches) keeps no file of it.
//
// An entry is filled in two steps: the slot is taken before the file is looked at again, and
// filled after, only when no change of that path came in between.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/tree_watcher.h"

class AnswerCache {
 public:
  // A file larger than this is sent from the file: below it the copy of its bytes into the
  // answer costs less than the open, fstat and close it saves (about 2 us of the three calls
  // against some 3 us to copy 32 KiB twice, into the answer and into the socket), above it
  // sendfile's copy-free send wins.
  static constexpr std::size_t kLargestFile = 32 * 1024;

  struct Entry {
    std::string filePath;
    std::string bytes;
    platform::TimeValue modified = 0;
  };

  // At most `capacity` bytes of files are held (their paths and the table's own memory are
  // not counted; a few hundred bytes an entry).
  AnswerCache(platform::EventLoop& loop, std::size_t capacity);
  ~AnswerCache();
  AnswerCache(const AnswerCache&) = delete;
  AnswerCache& operator=(const AnswerCache&) = delete;

  // On the document's loop: forgets everything and serves the files under `root` from now on.
  void Restart(const std::string& root);
  // On the document's loop: forgets everything and watches nothing more.
  void Stop();

  // Any thread: the entry of the URL path, or null.
  std::shared_ptr<const Entry> Find(const std::string& url);
  // Any thread: takes the slot of the URL path for the file; false when nothing may be cached
  // there now.
  bool Reserve(const std::string& url, const std::string& filePath);
  // Any thread: fills the slot taken, unless a change of its path came since.
  void Fill(const std::string& url, std::string bytes, platform::TimeValue modified);
  // Any thread: gives back the slot taken when the file is not to be cached after all.
  void Abandon(const std::string& url);

 private:
  struct Slot {
    std::shared_ptr<const Entry> entry;  // null while it is being filled
    std::string filePath;
  };
  // The lock is held for all of these.
  void ReadChanges();
  void OnChanges(std::vector<platform::TreeChange>& changes);
  void Drop(const std::string& url);
  void DropPath(const std::string& path);
  void Clear();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  bool trusted_ = false;
  std::size_t bytes_ = 0;
  std::unordered_map<std::string, Slot> slots_;
  // The URL paths of each file path, ordered so that a folder's files are found together.
  std::map<std::string, std::vector<std::string>> byPath_;
  platform::TreeWatcher watcher_;
};
