#pragma once

// A watch over a folder and every folder under it (inotify), reporting what changed in it as
// full paths with their kinds, on the loop it was started on. A folder that appears later is
// watched as it appears and then scanned: whatever was written into it before its watch
// counts as created. A folder reached through a link is watched at its target and reported
// under the path through the link. When changes may have been missed (the kernel's queue
// overflowed, or a watch could not be added because the user's watches are spent), a change
// of kind kEverything says so, with the reason.
//
// What the kernel does not tell cannot be reported: writes through a shared mapping, and
// changes made on another machine to a network file system.

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/event_loop.h"
#include "platform/unique_fd.h"

namespace platform {

enum class TreeChangeKind {
  kModified,    // written to; a file still open for writing may change again at once
  kWritten,     // closed after writing
  kAttributes,  // times or permissions changed (touch)
  kCreated,     // a new name, or found by the scan of a folder that appeared
  kRemoved,     // a name deleted
  kMovedOut,    // renamed away from this name (within the tree or out of it)
  kMovedIn,     // renamed to this name
  kEverything,  // changes may have been missed; `path` holds the reason
};

struct TreeChange {
  TreeChangeKind kind;
  std::string path;  // the full path, through the links the watch followed
  bool folder = false;
};

class TreeWatcher final : public EventHandler {
 public:
  using Listener = std::function<void(std::vector<TreeChange>& changes)>;

  // The changes read in one go are told together, on the loop's thread.
  TreeWatcher(EventLoop& loop, Listener listener);
  ~TreeWatcher() override;
  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

  // Watches the folder and the tree under it; false when no watch could be had at all (the
  // folder is missing, or inotify is not available). A tree too large for the user's watches
  // is watched as far as it can be, and told as kEverything.
  bool Start(const std::string& root);
  void Stop();
  // Watches nothing yet, and from then on only the folders given to WatchOne, each alone:
  // a folder that appears in one is told of but not watched.
  bool StartShallow(const std::string& root);
  // In a shallow watch: watches the one folder; false when it cannot be watched.
  bool WatchOne(const std::string& folder);

  // Bytes of events the kernel holds for this watcher that have not been read yet: a reader
  // that must be sure nothing changed (a cache about to answer) reads them first.
  int PendingBytes() const;
  // Reads and tells what waits now, without a turn of the loop.
  void ReadPending();

  // A lock held while the loop reads and tells changes, for a reader on another thread that
  // calls PendingBytes and ReadPending under the same lock.
  void SetLock(std::shared_mutex* lock) { lock_ = lock; }
  // Whether the folder at this path is watched now.
  bool Watches(const std::string& folder) const;

  // The folders watched now, each counted once whatever the paths that lead to it.
  int WatchCount() const { return static_cast<int>(paths_.size()); }
  const std::string& root() const { return root_; }

 private:
  void OnEvents(std::uint32_t events) override;
  // The opening of both starts: whatever was watched goes, and a new inotify instance is had
  // for the root, whose trailing slash is dropped. False when inotify is not available.
  bool Open(const std::string& root, bool deep);
  // Watches the folder and what lies under it, unless it is watched under this path already
  // or is a link back up to a folder above it. With `found`, every file and folder met below
  // it is added as created; a watch that cannot be added is added to `problems`.
  void WatchFolder(const std::string& path, std::vector<TreeChange>* found,
                   std::vector<TreeChange>* problems);
  // Forgets the folder and everything under it as paths; a watch left with no path goes.
  void ForgetFolder(const std::string& path);
  void Missed(std::vector<TreeChange>& changes, const std::string& reason);
  // The path leaves watchOf_ when it is the watch's there.
  void Unindex(const std::string& path, int wd);

  EventLoop& loop_;
  Listener listener_;
  UniqueFd fd_;
  std::string root_;
  // Every watched folder by its watch, with the paths that lead to it under the root (more
  // than one when links lead to it).
  std::unordered_map<int, std::vector<std::string>> paths_;
  // The same the other way round: each watched path's watch.
  std::unordered_map<std::string, int> watchOf_;
  bool spentTold_ = false;  // the user's watches ran out, and that was told
  std::shared_mutex* lock_ = nullptr;
  bool deep_ = true;  // folders that appear are watched with what they hold
};

}  // namespace platform
