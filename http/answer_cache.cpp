#include "http/answer_cache.h"

#include <algorithm>
#include <utility>

AnswerCache::AnswerCache(platform::EventLoop& loop, std::size_t capacity)
    : capacity_(capacity),
      watcher_(loop, [this](std::vector<platform::TreeChange>& changes) { OnChanges(changes); }) {
  watcher_.SetLock(&mutex_);
}

AnswerCache::~AnswerCache() { Stop(); }

void AnswerCache::Restart(const std::string& root) {
  std::lock_guard hold(mutex_);
  Clear();
  // Only the folders of cached files and those above them are watched, as files are cached:
  // a tree of any size costs nothing at the start.
  trusted_ = watcher_.StartShallow(root);
}

void AnswerCache::Stop() {
  std::lock_guard hold(mutex_);
  Clear();
  trusted_ = false;
  watcher_.Stop();
}

std::shared_ptr<const AnswerCache::Entry> AnswerCache::Find(const std::string& url) {
  std::lock_guard hold(mutex_);
  if (!trusted_) return nullptr;
  ReadChanges();
  auto found = slots_.find(url);
  return found == slots_.end() ? nullptr : found->second.entry;
}

bool AnswerCache::Reserve(const std::string& url, const std::string& filePath) {
  std::lock_guard hold(mutex_);
  if (!trusted_) return false;
  ReadChanges();
  if (!trusted_ || slots_.count(url)) return false;
  const std::string& root = watcher_.root();
  if (filePath.size() <= root.size() || filePath.compare(0, root.size(), root) != 0) return false;
  // The slot is taken first: a change told from here on drops it.
  slots_.emplace(url, Slot{nullptr, filePath});
  byPath_[filePath].push_back(url);
  // The file's folder and every folder above it up to the root are watched before the file
  // is read: a rename of any of them changes what the URL names. One that cannot be watched
  // (one that may not be read, or past the user's watches) keeps no file of it.
  std::vector<std::string> folders;
  for (std::string folder = filePath;;) {
    std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos) break;
    folder.erase(std::max<std::size_t>(slash, 1));
    if (folder.size() < root.size()) break;
    folders.push_back(folder);
    if (folder.size() == root.size() || folder == "/") break;
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (!watcher_.Watches(*it) && !watcher_.WatchOne(*it)) {
      Drop(url);
      return false;
    }
  }
  return true;
}

void AnswerCache::Fill(const std::string& url, std::string bytes, platform::TimeValue modified) {
  std::lock_guard hold(mutex_);
  ReadChanges();
  auto found = slots_.find(url);
  // Dropped meanwhile: a change came, and the bytes read may be old already.
  if (found == slots_.end() || found->second.entry) return;
  if (bytes.size() > capacity_) {
    Drop(url);
    return;
  }
  // Room is made by dropping entries as the table gives them: which ones matters little
  // against the bound itself.
  while (bytes_ + bytes.size() > capacity_) {
    auto victim = std::find_if(slots_.begin(), slots_.end(),
                               [&](const auto& slot) { return slot.second.entry != nullptr; });
    if (victim == slots_.end()) break;
    Drop(std::string(victim->first));
  }
  found = slots_.find(url);
  if (found == slots_.end()) return;
  bytes_ += bytes.size();
  auto entry = std::make_shared<Entry>();
  entry->filePath = found->second.filePath;
  entry->bytes = std::move(bytes);
  entry->modified = modified;
  found->second.entry = std::move(entry);
}

void AnswerCache::Abandon(const std::string& url) {
  std::lock_guard hold(mutex_);
  auto found = slots_.find(url);
  if (found != slots_.end() && !found->second.entry) Drop(url);
}

void AnswerCache::ReadChanges() {
  // FIONREAD costs a system call, but no read: most requests find nothing waiting.
  if (watcher_.PendingBytes() > 0) watcher_.ReadPending();
}

void AnswerCache::OnChanges(std::vector<platform::TreeChange>& changes) {
  for (const platform::TreeChange& change : changes) {
    if (change.kind == platform::TreeChangeKind::kEverything) {
      trusted_ = false;
      Clear();
      return;
    }
    DropPath(change.path);
  }
}

void AnswerCache::DropPath(const std::string& path) {
  // The file itself, and whatever lies under it when it is a folder.
  std::vector<std::string> urls;
  auto at = byPath_.find(path);
  if (at != byPath_.end()) urls = at->second;
  const std::string below = path + "/";
  for (auto it = byPath_.lower_bound(below);
       it != byPath_.end() && it->first.compare(0, below.size(), below) == 0; ++it)
    urls.insert(urls.end(), it->second.begin(), it->second.end());
  for (const std::string& url : urls) Drop(url);
}

void AnswerCache::Drop(const std::string& url) {
  auto found = slots_.find(url);
  if (found == slots_.end()) return;
  if (found->second.entry) bytes_ -= found->second.entry->bytes.size();
  auto at = byPath_.find(found->second.filePath);
  if (at != byPath_.end()) {
    std::erase(at->second, url);
    if (at->second.empty()) byPath_.erase(at);
  }
  slots_.erase(found);
}

void AnswerCache::Clear() {
  slots_.clear();
  byPath_.clear();
  bytes_ = 0;
}
