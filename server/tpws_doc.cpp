#include "server/tpws_doc.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "hits/hit_log.h"
#include "http/content_types.h"
#include "http/request.h"
#include "http/request_reader.h"
#include "http/request_socket.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/message_sink.h"
#include "platform/paths.h"
#include "platform/registry_file.h"
#include "resources/strings.h"
#include "server/io_loop.h"

const char kSettingsKey[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Brannic\\Tolvan Web Database Publisher\\Tolvan Personal Web "
    "Server\\Directories";

namespace {

std::string DefaultRoot() {
  std::string folder = platform::HomeFolder();
  platform::AppendToPath(folder, "public_html");
  return folder;
}

// The full form of a root folder candidate, without its trailing '/'. The top folder "/"
// stays itself: without its '/' it would name the current folder instead.
bool FullRoot(std::string candidate, std::string& out) {
  if (candidate.size() > 1 && candidate.back() == '/') candidate.pop_back();
  std::string full;
  if (!platform::GetFullPathName(candidate, full)) return false;
  if (full.size() > 1 && full.back() == '/') full.pop_back();
  out = full;
  return true;
}

std::string CountOfLines(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " line" : " lines");
}

bool Switch(const std::string& text) { return !text.empty() && text[0] == '1'; }

}  // namespace

std::optional<std::string> ReadSetting(const platform::RegistryFile& store, const char* name) {
  // A stored value is read up to 4096 bytes, terminator included; a longer one is missing.
  constexpr std::size_t kValueBuffer = 4096;
  std::optional<std::string> value = store.GetString(kSettingsKey, name);
  if (value && value->size() >= kValueBuffer) return std::nullopt;
  return value;
}

int SettingNumber(const std::string& text) {
  return static_cast<int>(std::clamp<long long>(LeadingNumber(text), INT32_MIN, INT32_MAX));
}

std::string ListenFailureMessage(int port, int error) {
  if (error == EADDRINUSE) return resources::FormatString(resources::kPortInUse, port);
  if (error == EACCES) {
    return "This user may not open port " + std::to_string(port) +
           ": the system keeps it for programs with special rights (as it usually keeps every "
           "port below 1024).\n\nChoose another port, for example with --port 8080.";
  }
  return resources::FormatString(resources::kCantListen, port);
}

struct CTpwsDoc::LogReports {
  std::mutex mutex;
  platform::EventLoop* loop = nullptr;  // the loop of the document's thread; under the mutex
  CTpwsDoc* document = nullptr;         // under the mutex
  std::string lastError;                // the failure last told; the writer's thread only
  // Since when lines have waited for a locked file or a full disk; the writer's thread only.
  std::optional<std::chrono::steady_clock::time_point> waitingSince;
};

namespace {

// About 160,000 lines: a log that is slow, or locked for a while by another program, loses
// none of them; only past this are lines left out, and counted.
constexpr std::size_t kMaxUnwrittenLog = 16 << 20;
// How long lines wait for a locked file or a full disk before the user is told.
constexpr std::chrono::seconds kLogWaitTold{5};
// How soon the document looks for more requests handed over after taking some.
constexpr std::chrono::milliseconds kLookAgain{1};
// How long the lines still waiting at the end have to be written.
constexpr std::chrono::seconds kLogFlushAtEnd{1};

}  // namespace

CTpwsDoc::CTpwsDoc(platform::EventLoop& loop, platform::RegistryFile* store)
    : loop_(loop),
      engine_(loop, bodies_),
      store_(store),
      typesStore_(store ? std::make_unique<platform::RegistryFile>(*store) : nullptr),
      contentTypes_(std::make_shared<ContentTypes>(typesStore_.get())),
      logReports_(std::make_shared<LogReports>()),
      logWriter_(std::make_unique<platform::BackgroundWriter<LogLine>>(
          kMaxUnwrittenLog, [reports = logReports_](std::vector<LogLine>& batch) {
            return WriteLogLines(batch, reports);
          })) {
  logReports_->document = this;
  logReports_->loop = &loop_;
}

CTpwsDoc::~CTpwsDoc() {
  // What is told now goes to standard error: the views may be gone already.
  onLogError = nullptr;
  ReportLeftOut();
  if (std::size_t left = logWriter_->Stop(kLogFlushAtEnd)) {
    platform::ShowMessage(
        "Can't write the hit log: " + CountOfLines(left) + " could not be written before the end.",
        platform::MessageIcon::kWarning);
  }
  {
    // A job still running may fail after this; it finds nobody to tell.
    std::lock_guard<std::mutex> lock(logReports_->mutex);
    logReports_->document = nullptr;
    logReports_->loop = nullptr;
  }
  StopListening();
  // Every connection ends, and every CGI run with it, before the queue goes: those of the
  // I/O loops on their own threads, then those of this loop.
  StopLoops();
  if (lookAgain_) loop_.CancelTimer(lookAgain_);
  engine_.Shutdown();
  {
    std::lock_guard lock(handedMutex_);
    handed_.clear();
  }
  // The most recently added goes first; these requests get no log line.
  while (!requests.empty()) requests.pop_back();
}

void CTpwsDoc::SetBodyBudget(long long bytes) {
  bodies_.SetLimit(bytes > 0 ? bytes : std::numeric_limits<long long>::max());
}

bool CTpwsDoc::OnNewDocument() {
  FullRoot(DefaultRoot(), rootFolder);
  LoadSettings();
  std::string admin = rootFolder;
  platform::AppendToPath(admin, "SvrAdmin");
  if (!platform::FolderExists(admin)) showListingIcons = false;
  StartListening();
  SetTitle();
  return true;
}

bool CTpwsDoc::OnOpenDocument(const std::string& path) {
  // A configuration file holds nothing to load; one that cannot be opened is reported.
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
  } else {
    platform::ShowMessage("Cannot open the file \"" + path + "\": " + std::strerror(errno));
  }
  return false;
}

void CTpwsDoc::OnCloseDocument() {
  // No new client is taken while the save may wait for the store's lock.
  StopListening();
  SaveSettings();
}

void CTpwsDoc::LoadSettings() {
  serverNameChoice = 0;
  serverName = "localhost";
  logHits = false;
  showListingIcons = true;
  allowListing = true;
  port = 80;
  std::string candidate;
  if (store_ && store_->KeyExists(kSettingsKey)) {
    auto read = [this](const char* name) { return ReadSetting(*store_, name); };
    if (auto v = read("ServerName")) serverName = *v;
    if (auto v = read("ServerNum")) serverNameChoice = SettingNumber(*v);
    if (auto v = read("WebPagesRoot")) candidate = *v;
    if (auto v = read("WebPort")) port = SettingNumber(*v);
    if (auto v = read("AllowListing")) allowListing = Switch(*v);
    if (auto v = read("LoggingOn")) logHits = Switch(*v);
    if (auto v = read("ListIcon")) showListingIcons = Switch(*v);
  }
  settingsLoaded_ = true;
  if (candidate.empty()) candidate = DefaultRoot();
  FullRoot(candidate, rootFolder);

  if (overrides_.rootFolder) FullRoot(*overrides_.rootFolder, rootFolder);
  if (overrides_.port) port = *overrides_.port;
  PublishSettings();
}

void CTpwsDoc::SaveSettings() {
  // Settings that were never loaded are never written over the stored ones.
  if (!settingsLoaded_ || !store_ || store_->saveBlocked()) return;
  // Created when missing, so that what the user chose survives a restart.
  store_->CreateKey(kSettingsKey);
  bool overridden = overrides_.rootFolder || overrides_.port;
  auto write = [this](const char* name, const std::string& value) {
    store_->SetString(kSettingsKey, name, value);
  };
  write("ServerName", serverName);
  if (!overridden) write("WebPagesRoot", rootFolder);
  write("ServerNum", std::to_string(serverNameChoice));
  if (!overridden) write("WebPort", std::to_string(portChosenBySystem_ ? 0 : port));
  write("AllowListing", std::to_string(allowListing ? 1 : 0));
  write("LoggingOn", std::to_string(logHits ? 1 : 0));
  if (!overridden) write("ListIcon", std::to_string(showListingIcons ? 1 : 0));
  if (!store_->Save())
    platform::ShowMessage("Can't save the settings to \"" + store_->path() + "\".\n" +
                          store_->error());
}

bool CTpwsDoc::StartListening() {
  StopListening();
  StartLoops();
  listenSocket = std::make_unique<CListenSocket>(this, engine_);
  listenSocket->contexts = [this]() -> std::shared_ptr<ServerContext> {
    // Only this loop's connections read the published copy itself.
    return std::const_pointer_cast<CServedSettings>(PublishedSettings());
  };
  portChosenBySystem_ = false;
  // With I/O loops of their own this loop only holds the socket; they take the connections.
  const long events = ioLoops_.empty() ? long{platform::FD_ACCEPT} : 0L;
  bool ok = port >= 0 && port <= 65535 &&
            listenSocket->Create(loop_, port, events, listenAddress) &&
            listenSocket->Listen(SOMAXCONN);
  if (!ok) {
    int error = (port < 0 || port > 65535) ? EINVAL : platform::CAsyncSocket::GetLastError();
    platform::ShowMessage(ListenFailureMessage(port, error));
    listenSocket.reset();
  } else if (port == 0) {
    // The system chose it: this run uses it everywhere, and 0 is what stays stored.
    port = listenSocket->GetBoundPort();
    portChosenBySystem_ = true;
  }
  PublishSettings();
  if (ok) {
    for (auto& io : ioLoops_) ok = io->Share(*listenSocket) && ok;
    if (!ok) {
      platform::ShowMessage(ListenFailureMessage(port, platform::CAsyncSocket::GetLastError()));
      StopListening();
    }
  }
  listenStartTime = platform::Now();
  return ok;
}

void CTpwsDoc::StopListening() {
  // The connections the system has accepted already are taken before the socket closes, so
  // that a restart cuts none of them. The I/O loops let go first, each taking its share; the
  // few that come after the last of them are served on this loop.
  for (auto& io : ioLoops_) io->Unshare();
  if (listenSocket) listenSocket->AcceptBacklog();
  listenSocket.reset();
}

void CTpwsDoc::StartLoops() {
  if (!ioLoops_.empty() || ioThreads <= 1) return;
  for (int i = 0; i < ioThreads; ++i) {
    auto io = std::make_unique<CIoLoop>(
        *this, bodies_, [this] { return PublishedSettings(); }, settingsVersion_);
    // Out of descriptors: the loops made so far serve, or this one alone when none was.
    if (!io->loop().valid()) break;
    io->engine().SharePrograms(engine_);  // --cgi-max bounds the programs of all loops; one pool
    io->Start();
    ioLoops_.push_back(std::move(io));
  }
}

void CTpwsDoc::StopLoops() {
  for (auto& io : ioLoops_) io->Stop();
  ioLoops_.clear();
}

void CTpwsDoc::PublishSettings() {
  auto settings = std::make_shared<const CServedSettings>(static_cast<const ServerContext&>(*this),
                                                          *this, contentTypes_, nullptr);
  std::lock_guard lock(settingsMutex_);
  published_ = std::move(settings);
  settingsVersion_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const CServedSettings> CTpwsDoc::PublishedSettings() {
  std::lock_guard lock(settingsMutex_);
  return published_;
}

void CTpwsDoc::TakeHandedOver(HandedRequest handed) {
  std::lock_guard lock(handedMutex_);
  handed_.push_back(std::move(handed));
  PostWake();
}

void CTpwsDoc::WakeForFinished() {
  finishedNoticed_.store(true, std::memory_order_release);
  std::lock_guard lock(handedMutex_);
  PostWake();
}

bool CTpwsDoc::TakeFinishedNotice() {
  if (ioLoops_.empty()) return true;
  return finishedNoticed_.exchange(false, std::memory_order_acq_rel);
}

void CTpwsDoc::PostWake() {
  if (wakePosted_) return;
  wakePosted_ = true;
  // Any posted function wakes the loop, and the idle step runs after it.
  loop_.Post([self = std::weak_ptr<CTpwsDoc*>(self_)] {
    if (auto alive = self.lock()) (*alive)->QueueHandedOver();
  });
}

void CTpwsDoc::QueueHandedOver() {
  std::vector<HandedRequest> batch;
  {
    std::lock_guard lock(handedMutex_);
    batch.swap(handed_);
    // Nothing came since the last look: the next request handed over wakes this loop again.
    if (batch.empty()) {
      wakePosted_ = false;
      return;
    }
  }
  for (HandedRequest& handed : batch) AddRequestShownAs(handed.request.get(), handed.shown.get());
  // Some of them may have finished before they were queued, their loop's notice taken by an
  // idle step that could not find them yet: the idle step after this looks at the queue.
  NoteFinished();
  // Under load more follow at once: rather than be woken for each of them, this loop looks
  // again shortly, and the loops hand over meanwhile without waking it. The order of the
  // queue is the order of handing over either way.
  lookAgain_ = loop_.AddTimer(kLookAgain, [self = std::weak_ptr<CTpwsDoc*>(self_)] {
    if (auto alive = self.lock()) (*alive)->QueueHandedOver();
  });
}

void CTpwsDoc::OnServerRestart() {
  StartListening();
  SetTitle();
}

void CTpwsDoc::SetTitle(const std::optional<std::string>& text) {
  if (text) baseTitle = *text;
  if (serverName.empty())
    title_ = baseTitle;
  else if (!listenSocket)
    title_ = resources::FormatString(resources::kNotListeningTitle, baseTitle.c_str());
  else if (port == 80)
    title_ =
        resources::FormatString(resources::kTitleNoPort, baseTitle.c_str(), serverName.c_str());
  else
    title_ = resources::FormatString(resources::kTitleWithPort, baseTitle.c_str(),
                                     serverName.c_str(), port);
  if (onTitleChanged) onTitleChanged(title_);
}

void CTpwsDoc::AddRequest(CRequest* request) { AddRequestShownAs(request, request); }

void CTpwsDoc::AddRequestShownAs(CRequest* request, CRequest* shown) {
  requests.emplace_back(request);
  UpdateAllViews(nullptr, kHintNewRequest, shown);
}

void CTpwsDoc::RemoveView(CDocView* view) {
  views_.erase(std::remove(views_.begin(), views_.end(), view), views_.end());
}

void CTpwsDoc::UpdateAllViews(CDocView* sender, long hint, CRequest* request) {
  for (CDocView* view : views_)
    if (view != sender) view->OnUpdate(sender, hint, request);
}

bool CTpwsDoc::ProcessNextRequest() {
  if (requests.empty()) return false;
  Ref<CRequest> request = std::move(requests.front());
  requests.pop_front();
  if (request->finished) {
    LogRequest(request.get());
    return !requests.empty();
  }
  requests.push_back(std::move(request));
  return true;
}

void CTpwsDoc::LogRequest(CRequest* request) {
  if (!logHits) return;
  std::string logFile = LogFileName(baseTitle, request->startTime);
  if (!logFolder.empty()) {
    std::string inFolder = logFolder;
    platform::AppendToPath(inFolder, logFile);
    logFile = std::move(inFolder);
  }
  LogLine line{std::move(logFile), request->startTime, FormatLogLine(*request)};
  std::string fileName = line.fileName;
  const std::size_t size = line.text.size();
  if (logWriter_->Queue(std::move(line), size)) {
    ReportLeftOut();
    return;
  }
  if (leftOutLines_++ == 0) {
    leftOutFile_ = fileName;
    ReportLogError(fileName + ": " + std::to_string(kMaxUnwrittenLog >> 20) +
                   " MiB of lines wait to be written; further lines are left out");
  }
}

void CTpwsDoc::ReportLeftOut() {
  if (leftOutLines_ == 0) return;
  ReportLogError(leftOutFile_ + ": " + CountOfLines(leftOutLines_) + " left out");
  leftOutLines_ = 0;
}

std::size_t CTpwsDoc::WriteLogLines(std::vector<LogLine>& batch,
                                    const std::shared_ptr<LogReports>& reports) {
  // The lines of one file that follow each other are appended together.
  for (std::size_t first = 0; first < batch.size();) {
    std::size_t end = first + 1;
    std::string text = batch[first].text;
    for (; end < batch.size() && batch[end].fileName == batch[first].fileName; ++end)
      text += batch[end].text;
    std::string error;
    const platform::AppendResult result =
        AppendLogLine(batch[first].fileName, batch[first].startTime, text, error);
    if (result == platform::AppendResult::kWritten) {
      reports->lastError.clear();
      reports->waitingSince.reset();
      first = end;
      continue;
    }
    if (result == platform::AppendResult::kFailed) {
      TellLogError(error, reports);
      first = end;
      continue;
    }
    // A locked file or a full disk: these lines and those after them wait for the next try.
    // Another writer holds the lock for a moment only; a wait is told once it lasts.
    const auto now = std::chrono::steady_clock::now();
    if (!reports->waitingSince) reports->waitingSince = now;
    if (now - *reports->waitingSince >= kLogWaitTold)
      TellLogError(error + "; the lines wait until it can be written", reports);
    return first;
  }
  return batch.size();
}

// Told once per failure, not once per request or try, and on the loop's thread.
void CTpwsDoc::TellLogError(const std::string& error, const std::shared_ptr<LogReports>& reports) {
  if (error == reports->lastError) return;
  reports->lastError = error;
  std::lock_guard<std::mutex> lock(reports->mutex);
  if (!reports->loop) return;
  reports->loop->Post([reports, error] {
    std::lock_guard<std::mutex> held(reports->mutex);
    if (reports->document) reports->document->ReportLogError(error);
  });
}

bool CTpwsDoc::FlushLog(std::chrono::milliseconds limit) { return logWriter_->Flush(limit); }

void CTpwsDoc::ReportLogError(const std::string& error) {
  std::string text = "Can't write the hit log: " + error;
  if (onLogError)
    onLogError(text);
  else
    platform::ShowMessage(text, platform::MessageIcon::kWarning);
}
