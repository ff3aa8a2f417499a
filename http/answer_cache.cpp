#include "http/answer_cache.h"

#include <algorithm>
#include <utility>

#include "http/http_date.h"

namespace {

// Paths found not fit to be kept are remembered up to this many; past it they are looked at
// again each time, as any path not yet cached.
constexpr std::size_t kMostRefused = 10000;

// The folder that holds the path: "/a" for "/a/b", "/" for "/a".
std::string ParentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, std::max<std::size_t>(slash, 1));
}

}  // namespace

AnswerCache::AnswerCache(platform::EventLoop& loop, std::size_t capacity)
    : capacity_(capacity),
      watcher_(loop, [this](std::vector<platform::TreeChange>& changes) { OnChanges(changes); }) {
  watcher_.SetLock(&mutex_);
}

AnswerCache::~AnswerCache() { Stop(); }

void AnswerCache::Restart(const std::string& root) {
  std::unique_lock hold(mutex_);
  Clear();
  // Only the folders of cached files and pages and those above them are watched, as they are
  // cached: a tree of any size costs nothing at the start.
  trusted_ = watcher_.StartShallow(root);
}

void AnswerCache::Stop() {
  std::unique_lock hold(mutex_);
  Clear();
  trusted_ = false;
  watcher_.Stop();
}

std::shared_ptr<const CachedAnswer> AnswerCache::Find(const std::string& url) {
  {
    std::shared_lock shared(mutex_);
    if (!trusted_) return nullptr;
    // FIONREAD costs a system call, but no read: most requests find nothing waiting.
    if (watcher_.PendingBytes() == 0) return Lookup(url);
  }
  std::unique_lock hold(mutex_);
  if (!trusted_) return nullptr;
  ReadChanges();
  return Lookup(url);
}

std::shared_ptr<const CachedAnswer> AnswerCache::Lookup(const std::string& url) const {
  auto found = slots_.find(url);
  if (found == slots_.end() || !found->second.entry) return nullptr;
  found->second.entry->used.store(true, std::memory_order_relaxed);
  return found->second.entry;
}

bool AnswerCache::Reserve(const std::string& url, const std::string& path, bool folder) {
  std::unique_lock hold(mutex_);
  if (!trusted_) return false;
  ReadChanges();
  if (!trusted_ || slots_.count(url)) return false;
  const std::string& root = watcher_.root();
  const bool inside = folder ? path.size() >= root.size() : path.size() > root.size();
  if (!inside || path.compare(0, root.size(), root) != 0) return false;
  // The slot is taken first: a change told from here on drops it.
  slots_.emplace(url, Slot{nullptr, path, false, {}});
  byPath_[path].push_back(url);
  // The folder (a page's own, or the file's) and every folder above it up to the root are
  // watched before anything is read: a rename of any of them changes what the URL names.
  // One that cannot be watched (one that may not be read, or past the user's watches) keeps
  // no file or page of it.
  std::vector<std::string> folders;
  for (std::string at = folder ? path : ParentOf(path); at.size() >= root.size();
       at = ParentOf(at)) {
    folders.push_back(at);
    if (at.size() == root.size() || at == "/") break;
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (!Watch(*it)) {
      Drop(url);
      return false;
    }
  }
  return true;
}

bool AnswerCache::WatchFolders(const std::string& url, const std::vector<std::string>& folders) {
  std::unique_lock hold(mutex_);
  Slot* slot = Filling(url);
  if (!slot) return false;
  const std::string base = slot->filePath == "/" ? "" : slot->filePath;
  for (const std::string& name : folders) {
    if (!Watch(base + "/" + name)) {
      Drop(url);
      return false;
    }
  }
  return true;
}

void AnswerCache::Fill(const std::string& url, std::string bytes, platform::TimeValue modified,
                       std::optional<std::string> contentType) {
  std::unique_lock hold(mutex_);
  ReadChanges();
  Slot* slot = Filling(url);
  // Dropped meanwhile: a change came, and the bytes read may be old already.
  if (!slot) return;
  auto entry = std::make_shared<CachedAnswer>();
  entry->filePath = slot->filePath;
  entry->bytes = std::move(bytes);
  entry->modified = modified;
  entry->modifiedText = FormatHttpDate(modified);
  entry->contentType = std::move(contentType);
  Keep(url, *slot, std::move(entry));
}

std::shared_ptr<const CachedAnswer> AnswerCache::FillPage(const std::string& url,
                                                          std::string page) {
  auto entry = std::make_shared<CachedAnswer>();
  entry->bytes = std::move(page);
  entry->page = true;
  std::unique_lock hold(mutex_);
  ReadChanges();
  if (Slot* slot = Filling(url)) {
    entry->filePath = slot->filePath;
    Keep(url, *slot, entry);
  }
  return entry;
}

void AnswerCache::Refuse(const std::string& url) {
  std::unique_lock hold(mutex_);
  Slot* slot = Filling(url);
  if (!slot) return;
  if (refused_ >= kMostRefused) {
    Drop(url);
    return;
  }
  slot->refused = true;
  ++refused_;
}

AnswerCache::Slot* AnswerCache::Filling(const std::string& url) {
  auto found = slots_.find(url);
  if (found == slots_.end() || found->second.entry || found->second.refused) return nullptr;
  return &found->second;
}

bool AnswerCache::Watch(const std::string& folder) {
  return watcher_.Watches(folder) || watcher_.WatchOne(folder);
}

void AnswerCache::Keep(const std::string& url, Slot& slot,
                       std::shared_ptr<const CachedAnswer> entry) {
  const std::size_t size = entry->bytes.size();
  if (size > capacity_) {
    Drop(url);
    return;
  }
  // Room is made by dropping the entries filled longest ago and not found since.
  while (bytes_ + size > capacity_ && !uses_.empty()) {
    Slot& oldest = slots_.find(uses_.back())->second;
    if (oldest.entry->used.exchange(false, std::memory_order_relaxed)) {
      uses_.splice(uses_.begin(), uses_, oldest.use);
      continue;
    }
    Drop(std::string(uses_.back()));
  }
  // The slot itself is not among them: it has no entry yet, and is not in uses_.
  bytes_ += size;
  slot.entry = std::move(entry);
  uses_.push_front(url);
  slot.use = uses_.begin();
}

void AnswerCache::ReadChanges() {
  if (watcher_.PendingBytes() > 0) watcher_.ReadPending();
}

void AnswerCache::OnChanges(std::vector<platform::TreeChange>& changes) {
  for (const platform::TreeChange& change : changes) {
    if (change.kind == platform::TreeChangeKind::kEverything) {
      trusted_ = false;
      Clear();
      return;
    }
    // Only a new, removed or renamed name changes the time of the folder that holds it.
    using Kind = platform::TreeChangeKind;
    const bool named = change.kind == Kind::kCreated || change.kind == Kind::kRemoved ||
                       change.kind == Kind::kMovedIn || change.kind == Kind::kMovedOut;
    DropPath(change.path, named);
  }
}

void AnswerCache::DropPath(const std::string& path, bool named) {
  // The file itself, and whatever lies under it when it is a folder.
  std::vector<std::string> urls;
  auto at = byPath_.find(path);
  if (at != byPath_.end()) urls = at->second;
  const std::string below = path + "/";
  for (auto it = byPath_.lower_bound(below);
       it != byPath_.end() && it->first.compare(0, below.size(), below) == 0; ++it)
    urls.insert(urls.end(), it->second.begin(), it->second.end());
  for (const std::string& url : urls) Drop(url);
  // The page of the folder that holds it shows it; the page of the folder above that shows
  // the time of the folder that holds it, which a new, removed or renamed name changes.
  const std::string parent = ParentOf(path);
  if (parent.empty() || parent == path) return;
  DropExactly(parent);
  if (!named) return;
  const std::string grandparent = ParentOf(parent);
  if (!grandparent.empty() && grandparent != parent) DropExactly(grandparent);
}

void AnswerCache::DropExactly(const std::string& path) {
  auto at = byPath_.find(path);
  if (at == byPath_.end()) return;
  const std::vector<std::string> urls = at->second;
  for (const std::string& url : urls) Drop(url);
}

void AnswerCache::Drop(const std::string& url) {
  auto found = slots_.find(url);
  if (found == slots_.end()) return;
  Slot& slot = found->second;
  if (slot.entry) {
    bytes_ -= slot.entry->bytes.size();
    uses_.erase(slot.use);
  }
  if (slot.refused) --refused_;
  auto at = byPath_.find(slot.filePath);
  if (at != byPath_.end()) {
    std::erase(at->second, url);
    if (at->second.empty()) byPath_.erase(at);
  }
  slots_.erase(found);
}

void AnswerCache::Clear() {
  slots_.clear();
  byPath_.clear();
  uses_.clear();
  bytes_ = 0;
  refused_ = 0;
}
