#pragma once

// The server document: the views, the title that tells under which address the server can
// be reached, and the wiring of the parts that do the work, each in a file of its own: the
// listener (server/listener.h), the I/O loops (server/io_loop.h), the request queue
// (server/request_queue.h) and the hit logger (server/hit_logger.h). Views observe it: every
// dispatched request reaches them with hint 108.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/body_budget.h"
#include "http/engine.h"
#include "http/ref.h"
#include "http/server_context.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "server/hit_logger.h"
#include "server/listener.h"
#include "server/request_queue.h"
#include "server/settings.h"

class CIoLoop;
class CLiveReloadWatch;
class CRequest;
class CServedSettings;
class ContentTypes;
namespace platform {
class RegistryFile;
}  // namespace platform

constexpr long kHintNewRequest = 108;

// An observer of the document: the desktop's hit list and the headless console.
class CDocView {
 public:
  virtual ~CDocView() = default;
  virtual void OnUpdate(CDocView* sender, long hint, CRequest* request) = 0;
};

class CTpwsDoc final : public ServerContext {
 public:
  // The document lives on `loop`, which must outlive it, and serves on it unless ioThreads
  // asks for loops of their own.
  CTpwsDoc(platform::EventLoop& loop, platform::RegistryFile* store);
  ~CTpwsDoc();

  // What the command line overrides for this run only; the store keeps its values.
  struct Overrides {
    std::optional<std::string> rootFolder;
    std::optional<int> port;
  };
  void SetOverrides(Overrides overrides) { overrides_ = std::move(overrides); }

  bool OnNewDocument();
  bool OnOpenDocument(const std::string& path);
  void OnCloseDocument();
  void SetTitle(const std::optional<std::string>& text = std::nullopt);
  const std::string& GetTitle() const { return title_; }
  bool StartListening();
  void StopListening();
  void LoadSettings();
  void SaveSettings();
  void OnServerRestart();
  // The settings the user chose, as they stand now.
  ServerSettings settings() const;
  // Makes `next` the settings, all at once, for the connections accepted from now on; a new
  // port asks for a restart (restartNeeded). The options sheet and the root folder dialog
  // change settings only through this.
  void ApplySettings(const ServerSettings& next);
  // Makes the settings as they stand now the ones that connections accepted from now on
  // read. ApplySettings and listening call it; so does whoever changes a bound of this run.
  void PublishSettings();

  void AddRequest(CRequest* request) override;
  const ContentTypes* GetContentTypes() const override { return contentTypes_.get(); }
  // Queues the request and shows the views `shown`, the record as it was when dispatched.
  void AddRequestShownAs(CRequest* request, CRequest* shown) {
    queue_.AddRequestShownAs(request, shown);
  }

  // The idle step: looks at one queued request; true when more idle work is wanted.
  bool ProcessNextRequest() { return queue_.ProcessNextRequest(); }
  // Whether a queued request may have become finished since this was last asked: always with
  // the document's own loop serving, where requests finish in its event handlers; with I/O
  // loops only when one of them has said so since.
  bool TakeFinishedNotice() { return queue_.TakeFinishedNotice(); }
  // Queues the request's line for the log writer, which appends it on a thread of its own.
  void LogRequest(CRequest* request);
  // Waits, for at most `limit`, until every queued log line has been written or has failed
  // for good; lines that wait for a locked file, a full disk or descriptors keep it waiting.
  bool FlushLog(std::chrono::milliseconds limit);
  // Connections that waited in a listening socket's queue when it stopped, and were cut.
  long long CutAtStop() const { return cutAtStop_->load(); }

  void AddView(CDocView* view) { views_.push_back(view); }
  void RemoveView(CDocView* view);
  void UpdateAllViews(CDocView* sender, long hint, CRequest* request);

  // Told whenever the composed title changes (the frame's caption, the console's line).
  std::function<void(const std::string&)> onTitleChanged;
  // Told when a log file cannot be written, once per failure (not once per request).
  std::function<void(const std::string&)> onLogError;

  // The one numeric address to listen on, for this run only; empty: every local address.
  std::string listenAddress;
  // Bytes of request bodies held at once, for this run only; 0: no limit.
  void SetBodyBudget(long long bytes);
  // Bytes of small files answered from memory (http/answer_cache.h), for this run only; 0
  // turns the cache off. Read when the settings are published.
  long long answerCacheBytes = 64LL << 20;

  bool restartNeeded = false;
  // Live reload for this run only (--live-reload), whatever the store says; the store keeps
  // its value.
  bool liveReloadThisRun = false;
  // The folder the hit logs are written in; empty for the current folder.
  std::string logFolder;
  std::string baseTitle = "default";
  platform::TimeValue listenStartTime = 0;
  int serverNameChoice = 0;
  // The listening socket; null while the server does not listen.
  std::unique_ptr<CListener> listenSocket;
  // The I/O loops, each on a thread of its own, that take connections from the listening
  // socket; 1 serves them on the document's own loop and thread. Read when listening starts
  // first.
  int ioThreads = 1;

  // What the connections of the document's loop share.
  Engine& engine() { return engine_; }
  // The I/O loops serving now; none when the document's own loop serves.
  const std::vector<std::unique_ptr<CIoLoop>>& ioLoops() const { return ioLoops_; }

 private:
  platform::EventLoop& loop_;
  // The bodies of all requests held at once. Before the engine and the queue, so that it goes
  // after every request record that counts in it.
  BodyBudget bodies_;
  Engine engine_;
  CRequestQueue queue_;

 public:
  // The queue of dispatched requests, oldest first.
  std::deque<Ref<CRequest>>& requests = queue_.requests;

 private:
  platform::RegistryFile* store_;
  Overrides overrides_;
  bool settingsLoaded_ = false;
  bool portChosenBySystem_ = false;  // port 0 was asked for; `port` is the one bound
  // The stored live reload switch, written back as it was when this run turned it on.
  bool storedLiveReload_ = false;
  std::string title_;
  std::vector<CDocView*> views_;
  // The content types read a copy of the store taken at the start: the loops read them on
  // their threads while the store is saved on this one.
  std::unique_ptr<platform::RegistryFile> typesStore_;
  std::shared_ptr<const ContentTypes> contentTypes_;
  // The settings connections read, replaced whole by PublishSettings; the version tells the
  // loops when to take a new copy.
  std::mutex settingsMutex_;
  std::shared_ptr<const CServedSettings> published_;
  std::atomic<std::uint64_t> settingsVersion_ = 0;
  std::shared_ptr<const CServedSettings> PublishedSettings();
  void TakeSettings(const ServerSettings& next);
  // Where the document's own loop takes connections, when no I/O loop does.
  std::shared_ptr<CLoopListeners> ownListeners_;
  std::shared_ptr<std::atomic<long long>> cutAtStop_ = std::make_shared<std::atomic<long long>>(0);
  std::vector<std::unique_ptr<CIoLoop>> ioLoops_;
  void StartLoops();
  void StopLoops();
  std::vector<ListenerLoop> ListenerLoops();
  // Watches the root while live reload is on, from the settings as they are published.
  std::unique_ptr<CLiveReloadWatch> liveWatch_;
  void UpdateLiveReload();
  // Runs `step` on every engine: the document's own at once, each loop's on its own thread.
  void OnEveryEngine(const std::function<void(Engine&)>& step);
  // A new cache of answers for the settings about to be published, watching their root: the
  // old one, still held by connections of the old settings, stops and answers nothing more.
  void RenewAnswerCache();
  void ReportLogError(const std::string& error);
  std::unique_ptr<CHitLogger> logger_;
};

// The message for a port that could not be bound, by the error: 1002 when it is in use, a
// plain word when only the administrator may bind it, else 1003.
std::string ListenFailureMessage(int port, int error);
