#pragma once

// The server document: the settings, the listening socket, the queue of dispatched requests
// and the title that tells under which address the server can be reached. Views observe it:
// every dispatched request reaches them with hint 108.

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
#include "platform/background_writer.h"
#include "platform/clock.h"
#include "platform/event_loop.h"

class CIoLoop;
class CListenSocket;
class CLiveReloadWatch;
class CRequest;
class CServedSettings;
class ContentTypes;
struct HandedRequest;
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

// The settings key under HKEY_LOCAL_MACHINE.
extern const char kSettingsKey[];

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
  // Makes the settings as they stand now the ones that connections accepted from now on
  // read. Call after changing rootFolder, serverName, port, the listing switches or the CGI
  // bounds; listening starts by calling it.
  void PublishSettings();

  void AddRequest(CRequest* request) override;
  const ContentTypes* GetContentTypes() const override { return contentTypes_.get(); }
  // Queues the request and shows the views `shown`, the record as it was when dispatched.
  void AddRequestShownAs(CRequest* request, CRequest* shown);
  // From the thread of an I/O loop: takes a dispatched request, to be queued and shown on the
  // document's thread soon, in the order handed over.
  void TakeHandedOver(HandedRequest handed);
  // From the thread of an I/O loop: a request handed over has become finished; the idle step
  // is to look at the queue again.
  void WakeForFinished();
  // From the document's own loop: a request has become finished in one of its handlers; the
  // idle step that follows looks at the queue.
  void NoteFinished() { finishedNoticed_.store(true, std::memory_order_release); }

  // The idle step: looks at one queued request; true when more idle work is wanted.
  bool ProcessNextRequest();
  // Whether a queued request may have become finished since this was last asked: always with
  // the document's own loop serving, where requests finish in its event handlers; with I/O
  // loops only when one of them has said so since.
  bool TakeFinishedNotice();
  // Queues the request's line for the log writer, which appends it on a thread of its own.
  void LogRequest(CRequest* request);
  // Waits, for at most `limit`, until every queued log line has been written or has failed
  // for good; lines that wait for a locked file or a full disk keep it waiting.
  bool FlushLog(std::chrono::milliseconds limit);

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

  bool restartNeeded = false;
  // Live reload for this run only (--live-reload), whatever the store says; the store keeps
  // its value.
  bool liveReloadThisRun = false;
  // The folder the hit logs are written in; empty for the current folder.
  std::string logFolder;
  std::string baseTitle = "default";
  platform::TimeValue listenStartTime = 0;
  int serverNameChoice = 0;
  std::deque<Ref<CRequest>> requests;
  std::unique_ptr<CListenSocket> listenSocket;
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
  platform::RegistryFile* store_;
  Overrides overrides_;
  bool settingsLoaded_ = false;
  bool portChosenBySystem_ = false;  // port 0 was asked for; `port` is the one bound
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
  // Requests handed over by the loops and not yet queued, and whether a wake is on its way.
  std::mutex handedMutex_;
  std::vector<HandedRequest> handed_;
  bool wakePosted_ = false;  // or a look again is due
  platform::EventLoop::TimerId lookAgain_ = 0;
  std::atomic<bool> finishedNoticed_ = false;
  void QueueHandedOver();
  void PostWake();  // under handedMutex_
  // Posted wakes hold this weakly: one that runs after the document has gone does nothing.
  std::shared_ptr<CTpwsDoc*> self_ = std::make_shared<CTpwsDoc*>(this);
  std::vector<std::unique_ptr<CIoLoop>> ioLoops_;
  void StartLoops();
  void StopLoops();
  void ReportLogError(const std::string& error);
  // How the log writer, on its own thread, tells the document of a failure: posted to the
  // loop while both are there. Shared with the writer.
  struct LogReports;
  std::shared_ptr<LogReports> logReports_;
  // Lines refused since the waiting ones reached their bound; the file of the first.
  std::size_t leftOutLines_ = 0;
  std::string leftOutFile_;
  void ReportLeftOut();
  // Watches the root while live reload is on, from the settings as they are published.
  std::unique_ptr<CLiveReloadWatch> liveWatch_;
  void UpdateLiveReload();
  struct LogLine {
    std::string fileName;
    platform::TimeValue startTime = 0;
    std::string text;
  };
  // The log writer's sink: how many lines of the batch are done with.
  static std::size_t WriteLogLines(std::vector<LogLine>& batch,
                                   const std::shared_ptr<LogReports>& reports);
  static void TellLogError(const std::string& error, const std::shared_ptr<LogReports>& reports);
  // Last, so that it goes first: nothing is written once the document is gone.
  std::unique_ptr<platform::BackgroundWriter<LogLine>> logWriter_;
};

// A value of the settings key, read as the document reads it at start: missing when it is
// absent, of another type, or too long for the value buffer.
std::optional<std::string> ReadSetting(const platform::RegistryFile& store, const char* name);
// A stored number: the leading decimal number of the text, kept within an int.
int SettingNumber(const std::string& text);

// The message for a port that could not be bound, by the error: 1002 when it is in use, a
// plain word when only the administrator may bind it, else 1003.
std::string ListenFailureMessage(int port, int error);
