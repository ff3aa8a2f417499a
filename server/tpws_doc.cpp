#include "server/tpws_doc.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "http/answer_cache.h"
#include "http/content_types.h"
#include "http/request.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/message_sink.h"
#include "platform/paths.h"
#include "platform/registry_file.h"
#include "resources/strings.h"
#include "server/io_loop.h"
#include "server/live_reload_watch.h"

std::string ListenFailureMessage(int port, int error) {
  if (error == EADDRINUSE) return resources::FormatString(resources::kPortInUse, port);
  if (error == EACCES) {
    return "This user may not open port " + std::to_string(port) +
           ": the system keeps it for programs with special rights (as it usually keeps every "
           "port below 1024).\n\nChoose another port, for example with --port 8080.";
  }
  return resources::FormatString(resources::kCantListen, port);
}

CTpwsDoc::CTpwsDoc(platform::EventLoop& loop, platform::RegistryFile* store)
    : loop_(loop),
      engine_(loop, bodies_),
      queue_(
          loop, [this](CRequest* shown) { UpdateAllViews(nullptr, kHintNewRequest, shown); },
          [this](CRequest* done) { LogRequest(done); }),
      store_(store),
      typesStore_(store ? std::make_unique<platform::RegistryFile>(*store) : nullptr),
      contentTypes_(std::make_shared<ContentTypes>(typesStore_.get())),
      ownListeners_(std::make_shared<CLoopListeners>(
          engine_,
          [this]() -> std::shared_ptr<ServerContext> {
            // Only this loop's connections read the published copy itself.
            return std::const_pointer_cast<CServedSettings>(PublishedSettings());
          })),
      logger_(std::make_unique<CHitLogger>(
          loop, [this](const std::string& error) { ReportLogError(error); })) {}

CTpwsDoc::~CTpwsDoc() {
  // Its watch is on this loop, whoever holds the cache last.
  if (answerCache) answerCache->Stop();
  // A request answered just before the stop, whose turn in the idle step had not come yet,
  // still gets its log line; then the lines still waiting are given their moment, and what is
  // told now goes to standard error.
  queue_.LogAnswered();
  onLogError = nullptr;
  logger_.reset();
  StopListening();
  // Every connection ends, and every CGI run with it, before the queue goes: those of the
  // I/O loops on their own threads, side by side, then those of this loop.
  StopLoops();
  ownListeners_->Clear();
  engine_.Shutdown();
  // These requests get no log line.
  queue_.Clear();
}

void CTpwsDoc::SetBodyBudget(long long bytes) {
  bodies_.SetLimit(bytes > 0 ? bytes : std::numeric_limits<long long>::max());
}

bool CTpwsDoc::OnNewDocument() {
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
  ServerSettings loaded = ServerSettings::Load(store_);
  settingsLoaded_ = true;
  if (overrides_.rootFolder) FullRoot(*overrides_.rootFolder, loaded.rootFolder);
  if (overrides_.port) loaded.port = *overrides_.port;
  storedLiveReload_ = loaded.liveReload;
  if (liveReloadThisRun) loaded.liveReload = true;
  TakeSettings(loaded);
  PublishSettings();
}

void CTpwsDoc::SaveSettings() {
  // Settings that were never loaded are never written over the stored ones.
  if (!settingsLoaded_ || !store_ || store_->saveBlocked()) return;
  ServerSettings now = settings();
  if (liveReloadThisRun) now.liveReload = storedLiveReload_;
  now.Store(*store_, overrides_.rootFolder || overrides_.port, portChosenBySystem_);
  if (!store_->Save())
    platform::ShowMessage("Can't save the settings to \"" + store_->path() + "\".\n" +
                          store_->error());
}

ServerSettings CTpwsDoc::settings() const {
  ServerSettings now;
  now.serverName = serverName;
  now.serverNameChoice = serverNameChoice;
  now.rootFolder = rootFolder;
  now.port = port;
  now.allowListing = allowListing;
  now.logHits = logHits;
  now.showListingIcons = showListingIcons;
  now.keepAlive = keepAlive;
  now.liveReload = liveReload;
  return now;
}

void CTpwsDoc::TakeSettings(const ServerSettings& next) {
  serverName = next.serverName;
  serverNameChoice = next.serverNameChoice;
  rootFolder = next.rootFolder;
  port = next.port;
  allowListing = next.allowListing;
  logHits = next.logHits;
  showListingIcons = next.showListingIcons;
  keepAlive = next.keepAlive;
  liveReload = next.liveReload;
}

void CTpwsDoc::ApplySettings(const ServerSettings& next) {
  // A new port is listened on at the next restart, which the user is asked for.
  if (next.port != port) restartNeeded = true;
  TakeSettings(next);
  PublishSettings();
}

bool CTpwsDoc::StartListening() {
  StartLoops();
  listenStartTime = platform::Now();
  // The same address and port: the socket listens on, and nobody waiting on it is reset.
  if (listenSocket && listenSocket->address() == listenAddress && listenSocket->port() == port) {
    PublishSettings();
    return true;
  }
  // Another port: the new socket is bound first, so that a failure leaves the old one
  // listening only until the message is shown.
  int error = EINVAL;
  std::unique_ptr<CListener> fresh;
  if (port >= 0 && port <= 65535)
    fresh = CListener::Open(listenAddress, port, ListenerLoops(), cutAtStop_, error);
  if (!fresh) {
    StopListening();
    PublishSettings();
    platform::ShowMessage(ListenFailureMessage(port, error));
    return false;
  }
  // The system chose it: this run uses it everywhere, and 0 is what stays stored.
  portChosenBySystem_ = port == 0;
  if (portChosenBySystem_) port = fresh->port();
  // Published before any loop takes a connection from the new socket.
  PublishSettings();
  fresh->Serve();
  // The old socket's waiting connections are taken by the loops before it stops.
  if (listenSocket) listenSocket->HandOver();
  listenSocket = std::move(fresh);
  return true;
}

void CTpwsDoc::StopListening() {
  // The socket stops listening at once, in every copy; the loops let go of it on their own.
  listenSocket.reset();
}

std::vector<ListenerLoop> CTpwsDoc::ListenerLoops() {
  std::vector<ListenerLoop> loops;
  if (ioLoops_.empty()) loops.push_back({&loop_, ownListeners_});
  for (auto& io : ioLoops_) loops.push_back(io->listenerLoop());
  return loops;
}

void CTpwsDoc::StartLoops() {
  if (!ioLoops_.empty() || ioThreads <= 1) return;
  for (int i = 0; i < ioThreads; ++i) {
    auto io = std::make_unique<CIoLoop>(
        queue_, bodies_, [this] { return PublishedSettings(); }, settingsVersion_);
    // Out of descriptors: the loops made so far serve, or this one alone when none was.
    if (!io->loop().valid()) break;
    io->engine().SharePrograms(engine_);  // --cgi-max bounds the programs of all loops; one pool
    io->Start();
    ioLoops_.push_back(std::move(io));
  }
  queue_.SetServedElsewhere(!ioLoops_.empty());
}

void CTpwsDoc::StopLoops() {
  // All are told before any is waited for: each ends its connections and gives its programs
  // their grace at the same time as the others.
  for (auto& io : ioLoops_) io->RequestStop();
  for (auto& io : ioLoops_) io->Join();
  ioLoops_.clear();
}

void CTpwsDoc::RenewAnswerCache() {
  if (answerCache) answerCache->Stop();
  answerCache.reset();
  // While live reload is on, pages carry its script and nothing is answered from memory.
  if (answerCacheBytes <= 0 || liveReload || rootFolder.empty()) return;
  answerCache = std::make_shared<AnswerCache>(loop_, static_cast<std::size_t>(answerCacheBytes));
  answerCache->Restart(rootFolder);
}

void CTpwsDoc::PublishSettings() {
  RenewAnswerCache();
  auto settings = std::make_shared<const CServedSettings>(static_cast<const ServerContext&>(*this),
                                                          queue_, contentTypes_, nullptr);
  {
    std::lock_guard lock(settingsMutex_);
    published_ = std::move(settings);
    settingsVersion_.fetch_add(1, std::memory_order_release);
  }
  UpdateLiveReload();
}

void CTpwsDoc::OnEveryEngine(const std::function<void(Engine&)>& step) {
  step(engine_);
  for (auto& io : ioLoops_) {
    io->loop().Post([engine = io->engine().self(), step] {
      if (auto alive = engine.lock()) step(**alive);
    });
  }
}

void CTpwsDoc::UpdateLiveReload() {
  if (!liveReload) {
    if (!liveWatch_) return;
    liveWatch_.reset();
    // The streams opened meanwhile end on their own loops; the pages stay as they are.
    OnEveryEngine([](Engine& engine) { engine.EndLiveReload(); });
    return;
  }
  if (liveWatch_ && liveWatch_->root() == rootFolder) return;
  // The server's own files may lie in the tree: the settings store with its lock and
  // temporary files, and the hit logs when the program runs in the root.
  std::vector<live_reload::ServerFile> own;
  std::string full;
  if (store_ && platform::GetFullPathName(store_->path(), full)) {
    std::size_t slash = full.rfind('/');
    own.push_back({full.substr(0, std::max<std::size_t>(slash, 1)), full.substr(slash + 1), ""});
  }
  if (platform::GetFullPathName(logFolder.empty() ? platform::CurrentFolder() : logFolder, full)) {
    if (full.size() > 1 && full.back() == '/') full.pop_back();
    own.push_back({full, "", ".hsl"});
  }
  // Each loop's streams are sent the event on their own thread.
  auto deliver = [this](const std::string& event) {
    OnEveryEngine([event](Engine& engine) { engine.BroadcastLiveReload(event); });
  };
  auto tell = [](const std::string& text) {
    platform::ShowMessage(text, platform::MessageIcon::kWarning);
  };
  liveWatch_ = std::make_unique<CLiveReloadWatch>(loop_, rootFolder, std::move(own),
                                                  std::move(deliver), std::move(tell));
  if (!liveWatch_->Start())
    tell("Live reload cannot watch \"" + rootFolder + "\": pages do not reload.");
}

std::shared_ptr<const CServedSettings> CTpwsDoc::PublishedSettings() {
  std::lock_guard lock(settingsMutex_);
  return published_;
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

void CTpwsDoc::RemoveView(CDocView* view) {
  views_.erase(std::remove(views_.begin(), views_.end(), view), views_.end());
}

void CTpwsDoc::UpdateAllViews(CDocView* sender, long hint, CRequest* request) {
  for (CDocView* view : views_)
    if (view != sender) view->OnUpdate(sender, hint, request);
}

void CTpwsDoc::LogRequest(CRequest* request) {
  // The logger goes first at the end: nothing is logged after it.
  if (logHits && logger_) logger_->Log(*request, baseTitle, logFolder);
}

void CTpwsDoc::ReportLogError(const std::string& error) {
  if (onLogError)
    onLogError(error);
  else
    platform::ShowMessage(error, platform::MessageIcon::kWarning);
}

bool CTpwsDoc::FlushLog(std::chrono::milliseconds limit) { return logger_->Flush(limit); }
