#include "http/live_reload.h"

#include <algorithm>
#include <vector>

#include "http/connection_count.h"
#include "http/path_encoding.h"
#include "platform/ascii.h"

namespace live_reload {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// White space as HTML has it: the C locale's without the vertical tab.
bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

}  // namespace

std::optional<std::string> VersionedFileUrl(std::string_view url) {
  if (url.substr(0, kVersionedPrefix.size()) != kVersionedPrefix) return std::nullopt;
  std::string_view rest = url.substr(kVersionedPrefix.size());
  std::size_t digits = 0;
  while (digits < rest.size() && IsDigit(rest[digits])) ++digits;
  if (digits == 0 || digits == rest.size() || rest[digits] != '/') return std::nullopt;
  return std::string(rest.substr(digits));
}

std::size_t InjectionPoint(std::string_view page) {
  constexpr std::string_view kEnd = "</body";
  for (std::size_t at = page.size(); at > 0;) {
    at = page.rfind('<', at - 1);
    if (at == std::string_view::npos) break;
    if (!platform::SameIgnoringCase(page.substr(at, kEnd.size()), kEnd)) continue;
    std::size_t close = at + kEnd.size();
    while (close < page.size() && IsHtmlSpace(page[close])) ++close;
    if (close < page.size() && page[close] == '>') return at;
  }
  return page.size();
}

bool IsSiteChange(std::string_view root, std::string_view path,
                  const std::vector<ServerFile>& serverFiles) {
  // A root of "/" is itself the path's first "/".
  if (root == "/") root = {};
  if (path.size() <= root.size() + 1 || path.substr(0, root.size()) != root ||
      path[root.size()] != '/')
    return false;
  std::string_view below = path.substr(root.size());
  // Every component below the root: a hidden one hides all under it, as it does for serving.
  std::string_view name;
  for (std::size_t at = 0; at < below.size();) {
    std::size_t next = below.find('/', at);
    if (next == std::string_view::npos) next = below.size();
    if (next > at) {
      name = below.substr(at, next - at);
      if (name[0] == '.') return false;
    }
    at = next + 1;
  }
  if (name.empty()) return false;
  // Editors' backups ("page.html~"), Emacs' auto-saves ("#page.html#") and the file Vim
  // writes to see whether it may write the folder.
  if (name.back() == '~' || name == "4913") return false;
  if (name.size() >= 2 && name.front() == '#' && name.back() == '#') return false;
  std::string_view folder = path.substr(0, path.size() - name.size() - 1);
  for (const ServerFile& file : serverFiles) {
    if (folder == file.folder && name.size() >= file.namePrefix.size() + file.nameSuffix.size() &&
        name.substr(0, file.namePrefix.size()) == file.namePrefix &&
        name.substr(name.size() - file.nameSuffix.size()) == file.nameSuffix)
      return false;
  }
  return true;
}

std::string UrlPathOf(std::string_view root, std::string_view path) {
  // A root of "/" is itself the URL's first "/".
  std::size_t cut = root == "/" ? 0 : root.size();
  return PercentEncodePath(path.substr(std::min(cut, path.size())));
}

void ChangeBatcher::Touch(Clock::time_point now) {
  if (!started_) first_ = now;
  started_ = true;
  last_ = now;
}

void ChangeBatcher::Add(std::string urlPath, Clock::time_point now) {
  Touch(now);
  if (everything_) return;
  std::size_t size = urlPath.size() + 3;
  if (paths_.insert(std::move(urlPath)).second) bytes_ += size;
  if (bytes_ > kLongestEvent) AddEverything(now);
}

void ChangeBatcher::AddEverything(Clock::time_point now) {
  Touch(now);
  everything_ = true;
  paths_.clear();
  bytes_ = 0;
}

ChangeBatcher::Clock::time_point ChangeBatcher::Due() const {
  return std::min(last_ + kQuiet, first_ + kLongest);
}

std::string ChangeBatcher::Take() {
  std::string event = FormatEvent(paths_, everything_);
  paths_.clear();
  bytes_ = 0;
  everything_ = false;
  started_ = false;
  return event;
}

std::string FormatEvent(const std::set<std::string>& paths, bool everything) {
  // The paths are percent-encoded: no '"', '\\' or control byte is left to escape.
  std::string event = "data: [";
  if (everything) {
    event += "\"*\"";
  } else {
    bool first = true;
    for (const std::string& path : paths) {
      if (!first) event += ',';
      first = false;
      event.append(1, '"').append(path).append(1, '"');
    }
  }
  event += "]\n\n";
  return event;
}

}  // namespace live_reload

LiveReloadStreams::~LiveReloadStreams() {
  if (heartbeat_) loop_.CancelTimer(heartbeat_);
}

bool LiveReloadStreams::Admit(LiveReloadStream* stream) {
  if (!TakeBelow(*open_, live_reload::kMostStreams)) return false;
  streams_.insert(stream);
  if (!heartbeat_) {
    heartbeat_ = loop_.AddTimer(
        std::chrono::duration_cast<std::chrono::milliseconds>(live_reload::kHeartbeat),
        [this] { Broadcast(":\n\n"); }, true);
  }
  return true;
}

void LiveReloadStreams::Leave(LiveReloadStream* stream) {
  if (!streams_.erase(stream)) return;
  open_->fetch_sub(1, std::memory_order_relaxed);
  if (streams_.empty() && heartbeat_) {
    loop_.CancelTimer(heartbeat_);
    heartbeat_ = 0;
  }
}

void LiveReloadStreams::EndAll() {
  std::vector<LiveReloadStream*> all(streams_.begin(), streams_.end());
  for (LiveReloadStream* stream : all)
    if (streams_.count(stream)) stream->EndLiveReload();
}

void LiveReloadStreams::Broadcast(std::string_view text) {
  // A stream that cannot take the text ends, and leaves the set while it is walked.
  std::vector<LiveReloadStream*> all(streams_.begin(), streams_.end());
  for (LiveReloadStream* stream : all)
    if (streams_.count(stream)) stream->PushLiveReload(text);
}
