#pragma once

// Live reload: while it is on, every static HTML page carries a small script that listens to
// an event stream at a reserved path and reloads the page when the page, or a resource it
// loaded, changes on disk; when only stylesheets changed it fetches them again instead. The
// watch of the root (server/live_reload_watch.h) turns the changes into batches; each loop's
// streams (LiveReloadStreams, one per engine) send them to the browsers.
//
// The pure steps are here, so that tables test them: which changes are the site's, how a
// burst becomes one batch, where the script goes in a page, and what the reserved paths are.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/event_loop.h"

namespace live_reload {

// Everything the server answers itself lies under this path; ".well-known" keeps it out of
// any site's own names (RFC 8615).
inline constexpr std::string_view kPrefix = "/.well-known/tpws-live-reload/";
inline constexpr std::string_view kEventsPath = "/.well-known/tpws-live-reload/events";
inline constexpr std::string_view kWorkerPath = "/.well-known/tpws-live-reload/worker.js";
// "<prefix>v/<number>/<path>" names the file at "/<path>": a stylesheet is fetched again
// through a URL the browser has never cached, since a "?" on a file is refused here.
inline constexpr std::string_view kVersionedPrefix = "/.well-known/tpws-live-reload/v/";

// Streams open at once, over all loops; one more is answered 503.
inline constexpr int kMostStreams = 256;
// What a stream may hold unsent before it is ended: a browser that takes nothing for so long
// is gone or stuck, and reconnects on its own when it comes back.
inline constexpr std::size_t kMostUnsent = 64 * 1024;
// A comment line keeps idle streams alive through anything that cuts quiet connections.
inline constexpr std::chrono::seconds kHeartbeat{15};
// Pages larger than this are served as they are, without the script: the page is read whole
// into memory to put it in.
inline constexpr long long kLargestPage = 16LL << 20;
// A batch whose paths would make a longer event says "everything changed" instead (a
// checkout, say): an event always fits well within what a stream may hold unsent.
inline constexpr std::size_t kLongestEvent = 16 * 1024;
// The kernel's send buffer of a stream: a browser that stops reading is found out after a few
// events instead of megabytes of them.
inline constexpr int kStreamSendBuffer = 16 * 1024;

// The URL path a versioned URL names ("/v/7/css/site.css" under the prefix gives
// "/css/site.css"); nothing for any other URL.
std::optional<std::string> VersionedFileUrl(std::string_view url);

// Where the script goes into a page: before the last "</body>" (letter case ignored, blanks
// allowed before the ">"), else at the end.
std::size_t InjectionPoint(std::string_view page);
// The element put into every page, and the shared worker that holds the stream for all the
// tabs of an origin.
std::string_view PageScript();
std::string_view WorkerScript();

// A file of the server's own under the watched tree, named by its folder and the start and
// end of its name: the settings store with its lock and temporary files, the hit logs.
struct ServerFile {
  std::string folder;  // full, without a trailing "/"
  std::string namePrefix;
  std::string nameSuffix;
};

// Whether a change at the full path under the root is one of the site's: not a hidden name
// (a component beginning with "."), not an editor's swap or backup file ("*~", "#*#", the
// probe file "4913"; ".*.swp" is hidden), and not a file of the server's own.
bool IsSiteChange(std::string_view root, std::string_view path,
                  const std::vector<ServerFile>& serverFiles);

// The URL path of a full path under the root, encoded as a listing's links are.
std::string UrlPathOf(std::string_view root, std::string_view path);

// The changes of a burst, gathered into one batch: it is due 100 ms after its last change,
// and never later than 500 ms after its first, so that a change that keeps going still shows.
class ChangeBatcher {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuiet{100};
  static constexpr std::chrono::milliseconds kLongest{500};

  void Add(std::string urlPath, Clock::time_point now);
  void AddEverything(Clock::time_point now);
  bool empty() const { return !started_; }
  Clock::time_point Due() const;
  // The batch's event as the stream sends it, and a new batch begins: "data: " and a JSON
  // list of the changed URL paths (["*"] for everything).
  std::string Take();

 private:
  void Touch(Clock::time_point now);
  std::set<std::string> paths_;
  std::size_t bytes_ = 0;  // of the paths in the event, with their quotes and commas
  bool everything_ = false;
  bool started_ = false;
  Clock::time_point first_{};
  Clock::time_point last_{};
};

// The event text of a batch.
std::string FormatEvent(const std::set<std::string>& paths, bool everything);

}  // namespace live_reload

// A connection that carries an event stream, as the streams of its loop see it.
class LiveReloadStream {
 public:
  // Text to send; a stream that cannot take it ends.
  virtual void PushLiveReload(std::string_view text) = 0;
  // Live reload has been turned off: the stream ends.
  virtual void EndLiveReload() = 0;

 protected:
  ~LiveReloadStream() = default;
};

// The event streams of one loop, a member of its engine. The count of streams is shared by
// the engines of all loops, so that the bound holds for the server as a whole.
class LiveReloadStreams {
 public:
  explicit LiveReloadStreams(platform::EventLoop& loop) : loop_(loop) {}
  ~LiveReloadStreams();
  LiveReloadStreams(const LiveReloadStreams&) = delete;
  LiveReloadStreams& operator=(const LiveReloadStreams&) = delete;

  // Counts the connection as a stream; false, and nothing counted, when the bound is reached.
  bool Admit(LiveReloadStream* stream);
  void Leave(LiveReloadStream* stream);
  // Sends the text to every stream of this loop, on its thread.
  void Broadcast(std::string_view text);
  // Ends every stream of this loop: live reload has been turned off. A browser that tries
  // again finds no stream there.
  void EndAll();
  // Counts in the other loop's count from now on (before any stream is admitted).
  void ShareCount(const LiveReloadStreams& with) { open_ = with.open_; }

 private:
  platform::EventLoop& loop_;
  std::unordered_set<LiveReloadStream*> streams_;
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
  platform::EventLoop::TimerId heartbeat_ = 0;
};
