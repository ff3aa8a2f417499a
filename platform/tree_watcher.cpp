#include "platform/tree_watcher.h"

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/folder_reader.h"

namespace platform {
namespace {

// What a folder's watch is told of its entries. IN_ONLYDIR: a name that was a folder when it
// was found may have become a file since; such a watch is refused rather than misplaced.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                IN_CLOSE_WRITE | IN_ATTRIB | IN_ONLYDIR;
// A path longer than this is never watched: links can make a tree of any depth.
constexpr std::size_t kLongestPath = 4096;
// Reads per notification; what is left waits for the next turn of the loop.
constexpr int kReadsPerTurn = 64;

bool IsBelow(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace

TreeWatcher::TreeWatcher(EventLoop& loop, Listener listener)
    : loop_(loop), listener_(std::move(listener)) {}

TreeWatcher::~TreeWatcher() { Stop(); }

bool TreeWatcher::Open(const std::string& root, bool deep) {
  Stop();
  deep_ = deep;
  fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_.valid()) return false;
  root_ = root;
  if (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  return true;
}

bool TreeWatcher::Start(const std::string& root) {
  if (!Open(root, true)) return false;
  std::vector<TreeChange> problems;
  std::vector<TreeChange>* none = nullptr;
  WatchFolder(root_, none, &problems);
  if (paths_.empty() || !loop_.Add(*this, fd_.get(), EPOLLIN)) {
    Stop();
    return false;
  }
  if (!problems.empty()) listener_(problems);
  return true;
}

bool TreeWatcher::StartShallow(const std::string& root) {
  if (!Open(root, false)) return false;
  if (!loop_.Add(*this, fd_.get(), EPOLLIN)) {
    Stop();
    return false;
  }
  return true;
}

bool TreeWatcher::WatchOne(const std::string& folder) {
  if (!fd_.valid() || folder.size() > kLongestPath) return false;
  int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kMask);
  if (wd < 0) return false;
  std::vector<std::string>& known = paths_[wd];
  if (std::find(known.begin(), known.end(), folder) == known.end()) known.push_back(folder);
  watchOf_[folder] = wd;
  return true;
}

void TreeWatcher::Stop() {
  if (fd_.valid()) loop_.Remove(*this);
  fd_.reset();
  paths_.clear();
  watchOf_.clear();
  spentTold_ = false;
}

int TreeWatcher::PendingBytes() const {
  int bytes = 0;
  if (!fd_.valid() || ::ioctl(fd_.get(), FIONREAD, &bytes) != 0) return 0;
  return bytes;
}

void TreeWatcher::OnEvents(std::uint32_t) {
  if (!lock_) {
    ReadPending();
    return;
  }
  std::lock_guard hold(*lock_);
  ReadPending();
}

bool TreeWatcher::Watches(const std::string& folder) const { return watchOf_.count(folder) != 0; }

void TreeWatcher::ReadPending() {
  if (!fd_.valid()) return;
  std::vector<TreeChange> changes;
  alignas(inotify_event) char buffer[64 * 1024];
  for (int round = 0; round < kReadsPerTurn; ++round) {
    ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        Missed(changes, "the system's queue of file changes overflowed");
        continue;
      }
      if (event.mask & IN_IGNORED) {
        auto gone = paths_.find(event.wd);
        if (gone != paths_.end()) {
          for (const std::string& path : gone->second) Unindex(path, event.wd);
          paths_.erase(gone);
        }
        continue;
      }
      auto found = paths_.find(event.wd);
      // An event of the watched folder itself: its parent tells of it under its name.
      if (found == paths_.end() || event.len == 0 || name[0] == '\0') continue;
      TreeChangeKind kind;
      if (event.mask & IN_CREATE)
        kind = TreeChangeKind::kCreated;
      else if (event.mask & IN_DELETE)
        kind = TreeChangeKind::kRemoved;
      else if (event.mask & IN_MOVED_FROM)
        kind = TreeChangeKind::kMovedOut;
      else if (event.mask & IN_MOVED_TO)
        kind = TreeChangeKind::kMovedIn;
      else if (event.mask & IN_CLOSE_WRITE)
        kind = TreeChangeKind::kWritten;
      else if (event.mask & IN_MODIFY)
        kind = TreeChangeKind::kModified;
      else if (event.mask & IN_ATTRIB)
        kind = TreeChangeKind::kAttributes;
      else
        continue;
      bool folder = (event.mask & IN_ISDIR) != 0;
      // A copy: watching a new folder may add to the table.
      const std::vector<std::string> parents = found->second;
      for (const std::string& parent : parents) {
        std::string path = parent + "/" + name;
        changes.push_back({kind, path, folder});
        if (kind == TreeChangeKind::kRemoved || kind == TreeChangeKind::kMovedOut) {
          if (folder) ForgetFolder(path);
        } else if (deep_ &&
                   (kind == TreeChangeKind::kCreated || kind == TreeChangeKind::kMovedIn)) {
          // A link to a folder is no folder to the event: IN_ONLYDIR refuses what is not one.
          WatchFolder(path, &changes, &changes);
        }
      }
    }
  }
  if (!changes.empty()) listener_(changes);
}

void TreeWatcher::WatchFolder(const std::string& path, std::vector<TreeChange>* found,
                              std::vector<TreeChange>* problems) {
  if (path.size() > kLongestPath) return;
  int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kMask);
  if (wd < 0) {
    // Not a folder, or gone already: nothing to watch. A folder that may not be read serves
    // nothing either.
    if (errno == ENOTDIR || errno == ENOENT || errno == EACCES) return;
    if (errno == ENOSPC) {
      if (spentTold_) return;
      spentTold_ = true;
      Missed(*problems, "the system's limit of watched folders was reached at \"" + path + "\"");
      return;
    }
    Missed(*problems, "\"" + path + "\" cannot be watched: " + std::strerror(errno));
    return;
  }
  if (found) {
    // The folder was there before the watch: what it holds is new as well.
    if (!found->empty() && found->back().path == path) found->back().folder = true;
  }
  std::vector<std::string>& known = paths_[wd];
  for (const std::string& other : known) {
    // Watched already under this path, or a link that leads back up to a folder above it.
    if (other == path || IsBelow(path, other)) return;
  }
  known.push_back(path);
  watchOf_[path] = wd;
  std::vector<std::pair<std::string, bool>> entries;
  FolderReader reader;
  reader.Open(
      path, [&entries](const char* name, bool isFolder) { entries.emplace_back(name, isFolder); });
  for (const auto& [name, isFolder] : entries) {
    std::string child = path + "/" + name;
    if (found) found->push_back({TreeChangeKind::kCreated, child, isFolder});
    if (isFolder) WatchFolder(child, found, problems);
  }
}

void TreeWatcher::ForgetFolder(const std::string& path) {
  for (auto it = paths_.begin(); it != paths_.end();) {
    std::vector<std::string>& known = it->second;
    std::erase_if(known, [&](const std::string& p) {
      if (p != path && !IsBelow(p, path)) return false;
      Unindex(p, it->first);
      return true;
    });
    if (known.empty()) {
      ::inotify_rm_watch(fd_.get(), it->first);
      it = paths_.erase(it);
    } else {
      ++it;
    }
  }
}

void TreeWatcher::Unindex(const std::string& path, int wd) {
  // The path may name a new folder with a watch of its own by now.
  auto found = watchOf_.find(path);
  if (found != watchOf_.end() && found->second == wd) watchOf_.erase(found);
}

void TreeWatcher::Missed(std::vector<TreeChange>& changes, const std::string& reason) {
  changes.push_back({TreeChangeKind::kEverything, reason, false});
}

}  // namespace platform
