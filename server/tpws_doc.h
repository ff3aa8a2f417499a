#pragma once

// The server document: the settings, the listening socket, the queue of dispatched requests
// and the title that tells under which address the server can be reached. Views observe it:
// every dispatched request reaches them with hint 108.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/body_budget.h"
#include "http/engine.h"
#include "http/ref.h"
#include "http/server_context.h"
#include "platform/background_writer.h"
#include "platform/clock.h"

class CListenSocket;
class CRequest;
class ContentTypes;
namespace platform {
class EventLoop;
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
  // The document serves on `loop`, which must outlive it.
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

  void AddRequest(CRequest* request) override;
  const ContentTypes* GetContentTypes() const override { return contentTypes_.get(); }

  // The idle step: looks at one queued request; true when more idle work is wanted.
  bool ProcessNextRequest();
  // Queues the request's line for the log writer, which appends it on a thread of its own.
  void LogRequest(CRequest* request);
  // Waits, for at most `limit`, until every queued log line has been written or has failed.
  bool FlushLog(std::chrono::milliseconds limit);

  void AddView(CDocView* view) { views_.push_back(view); }
  void RemoveView(CDocView* view);
  void UpdateAllViews(CDocView* sender, long hint, CRequest* request);

  // Told whenever the composed title changes (the frame's caption, the console's line).
  std::function<void(const std::string&)> onTitleChanged;
  // Told when a log file cannot be written, once per failure (not once per request).
  std::function<void(const std::string&)> onLogError;

  bool restartNeeded = false;
  std::string baseTitle = "default";
  platform::TimeValue listenStartTime = 0;
  int serverNameChoice = 0;
  std::deque<Ref<CRequest>> requests;
  std::unique_ptr<CListenSocket> listenSocket;

  // What the connections of the document's loop share.
  Engine& engine() { return engine_; }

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
  std::unique_ptr<ContentTypes> contentTypes_;
  void ReportLogError(const std::string& error);
  // How the log writer, on its own thread, tells the document of a failure: posted to the
  // loop while both are there. Shared with the writer.
  struct LogReports;
  std::shared_ptr<LogReports> logReports_;
  bool logFallingBehind_ = false;
  struct LogLine {
    std::string fileName;
    platform::TimeValue startTime = 0;
    std::string text;
  };
  static void WriteLogLines(std::vector<LogLine>& batch,
                            const std::shared_ptr<LogReports>& reports);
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
