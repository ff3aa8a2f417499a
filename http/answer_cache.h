#pragma once

// Small files and folder pages kept in memory, so that a GET of one is answered from memory:
// a file by one send of the header and the body, with no open, fstat or close; a folder's
// page without reading the folder or looking at its entries. The cache is shared by every I/O
// loop behind one lock; it is kept true by a watch on the document's loop of the folders of
// its files and pages, of every folder above them up to the root, and of the subfolders a
// page shows: a change, an attribute change, a rename or a deletion of a file, or of a folder
// above it, drops its entries at once; so does any change of an entry of a page's folder or
// inside one of its subfolders (that changes the subfolder's time on the page).
// Before an entry is used, the changes the kernel holds and nobody has read yet are read, so a
// write that returned before the request began is seen by it. When the watch may have missed
// changes (the kernel's queue overflowed) nothing is cached until the next start; a folder that
// cannot be watched (past the user's watches) keeps no file or page of it.
//
// An entry is filled in two steps: the slot is taken before the file or folder is looked at
// again, and filled after, only when no change of that path came in between. A path found
// not fit to be kept (a link, a file system that tells no changes, a folder too large) keeps
// its slot, empty, until a change of it, so that it is not looked at again for every request.

#include <atomic>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/tree_watcher.h"

// A file or a folder's page as the cache holds it.
struct CachedAnswer {
  std::string filePath;  // the file, or the folder of a page
  std::string bytes;     // the file's bytes, or the page's
  platform::TimeValue modified = 0;
  std::string modifiedText;  // `modified` as a Last-Modified header gives it
  // The file's "Content-type" value, looked up once when it was kept: the types do not change
  // while the server runs, and the look-up costs more than the rest of a cached answer.
  std::optional<std::string> contentType;
  bool page = false;
  // Found since room was last made: it is passed over once when room is made again.
  mutable std::atomic<bool> used = false;
};

class AnswerCache {
 public:
  // A file larger than this is sent from the file: below it the copy of its bytes into the
  // answer costs less than the open, fstat and close it saves (about 2 us of the three calls
  // against some 3 us to copy 32 KiB twice, into the answer and into the socket), above it
  // sendfile's copy-free send wins.
  static constexpr std::size_t kLargestFile = 32 * 1024;
  // A folder of more entries is listed from the folder each time: its page (about 100 bytes
  // an entry) would be composed whole before its first byte went out, and would take a
  // watch for each subfolder.
  static constexpr std::size_t kMostPageEntries = 10000;

  // At most `capacity` bytes of files and pages are held (their paths and the table's own
  // memory are not counted; a few hundred bytes an entry).
  AnswerCache(platform::EventLoop& loop, std::size_t capacity);
  ~AnswerCache();
  AnswerCache(const AnswerCache&) = delete;
  AnswerCache& operator=(const AnswerCache&) = delete;

  // On the document's loop: forgets everything and serves the files under `root` from now on.
  void Restart(const std::string& root);
  // On the document's loop: forgets everything and watches nothing more.
  void Stop();

  // Any thread: the entry of the URL path, or null.
  std::shared_ptr<const CachedAnswer> Find(const std::string& url);
  // Any thread: takes the slot of the URL path for the file, or for the folder's page; false
  // when nothing may be cached there now. The folders above it (and a page's folder) are
  // watched from here on.
  bool Reserve(const std::string& url, const std::string& path, bool folder = false);
  // Any thread: watches these folders too for the slot taken (a page's subfolders); false,
  // and the slot is given back, when one of them cannot be watched.
  bool WatchFolders(const std::string& url, const std::vector<std::string>& folders);
  // Any thread: fills the slot taken with the file's bytes and its content type, unless a
  // change of its path came since.
  void Fill(const std::string& url, std::string bytes, platform::TimeValue modified,
            std::optional<std::string> contentType = std::nullopt);
  // Any thread: the entry of the page, kept in the slot taken unless a change came since; the
  // entry is the page's in either case.
  std::shared_ptr<const CachedAnswer> FillPage(const std::string& url, std::string page);
  // Any thread: the slot taken is not to be filled: the path is not fit to be kept until it
  // changes.
  void Refuse(const std::string& url);

 private:
  struct Slot {
    std::shared_ptr<const CachedAnswer> entry;  // null while it is being filled, or when refused
    std::string filePath;
    bool refused = false;
    std::list<std::string>::iterator use;  // its place in uses_, once filled
  };
  // The lock is held for all of these; shared will do for Lookup.
  std::shared_ptr<const CachedAnswer> Lookup(const std::string& url) const;
  void ReadChanges();
  void OnChanges(std::vector<platform::TreeChange>& changes);
  bool Watch(const std::string& folder);
  // The slot of the URL taken and waiting to be filled; null when there is none.
  Slot* Filling(const std::string& url);
  // Fills that slot, making room for it first.
  void Keep(const std::string& url, Slot& slot, std::shared_ptr<const CachedAnswer> entry);
  void Drop(const std::string& url);
  void DropExactly(const std::string& path);
  // `named`: the change is a new, removed or renamed name.
  void DropPath(const std::string& path, bool named);
  void Clear();

  const std::size_t capacity_;
  // Held shared by look-ups, which find nothing waiting in the kernel's queue nearly always,
  // so that loops answering at once from the cache do not wait for one another.
  mutable std::shared_mutex mutex_;
  bool trusted_ = false;
  std::size_t bytes_ = 0;
  std::size_t refused_ = 0;
  std::unordered_map<std::string, Slot> slots_;
  // The URL paths of each file or folder path, ordered so that a folder's entries are found
  // together.
  std::map<std::string, std::vector<std::string>> byPath_;
  // The URL paths of the filled slots, the one filled last first. Room is made at the back,
  // where an entry found since the last time goes to the front instead, once (a second
  // chance: a look-up only marks its entry, and needs no exclusive lock to do so).
  std::list<std::string> uses_;
  platform::TreeWatcher watcher_;
};
