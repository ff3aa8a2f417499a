#include "server/io_loop.h"

#include "http/request_socket.h"
#include "server/tpws_doc.h"

CServedSettings::CServedSettings(const ServerContext& settings, CTpwsDoc& document,
                                 std::shared_ptr<const ContentTypes> types, CIoLoop* loop)
    : ServerContext(settings), document_(document), types_(std::move(types)), loop_(loop) {}

CServedSettings::CServedSettings(const CServedSettings& other, CIoLoop* loop)
    : ServerContext(other), document_(other.document_), types_(other.types_), loop_(loop) {}

void CServedSettings::AddRequest(CRequest* request) {
  if (loop_)
    loop_->HandOver(request);
  else
    document_.AddRequest(request);
}

void CServedSettings::OnRequestFinished(CRequest*) {
  // On the document's own loop the idle step runs after the handler that finished it.
  if (loop_)
    loop_->NoteFinished();
  else
    document_.NoteFinished();
}

CIoLoop::CIoLoop(CTpwsDoc& document, BodyBudget& bodies, SettingsSource latest,
                 const std::atomic<std::uint64_t>& version)
    : document_(document), engine_(loop_, bodies), latest_(std::move(latest)), version_(version) {
  loop_.SetIdleHook([this](long count) {
    if (count == 0) Flush();
    return false;
  });
}

CIoLoop::~CIoLoop() { Stop(); }

void CIoLoop::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    while (!loop_.quitting()) loop_.RunOnce(-1);
    // Unshare has taken the listener already; everything else ends on this thread.
    listener_.reset();
    engine_.Shutdown();
  });
}

void CIoLoop::RunAndWait(const std::function<void()>& function) {
  if (!thread_.joinable()) {
    function();  // not started, or stopped: nothing else touches the loop
    return;
  }
  std::mutex mutex;
  std::condition_variable done;
  bool ran = false;
  loop_.Post([&] {
    function();
    std::lock_guard lock(mutex);
    ran = true;
    done.notify_one();
  });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return ran; });
}

bool CIoLoop::Share(const platform::CAsyncSocket& listener) {
  bool shared = false;
  RunAndWait([&] {
    listener_ = std::make_unique<CListenSocket>(nullptr, engine_);
    listener_->contexts = [this] { return CurrentSettings(); };
    shared = listener_->Share(listener, loop_, platform::FD_ACCEPT);
    if (!shared) listener_.reset();
  });
  return shared;
}

void CIoLoop::Unshare() {
  RunAndWait([this] {
    if (!listener_) return;
    listener_->AcceptBacklog();
    listener_.reset();
  });
}

void CIoLoop::Stop() {
  if (!thread_.joinable()) return;
  loop_.Quit();
  thread_.join();
}

std::shared_ptr<ServerContext> CIoLoop::CurrentSettings() {
  std::uint64_t version = version_.load(std::memory_order_acquire);
  if (!settings_ || version != settingsVersion_) {
    if (std::shared_ptr<const CServedSettings> latest = latest_()) {
      settings_ = std::make_shared<CServedSettings>(*latest, this);
      settingsVersion_ = version;
    }
  }
  return settings_;
}

void CIoLoop::HandOver(CRequest* request) {
  // At once, not at the end of the turn: the client may have the answer before the turn
  // ends, and a request it sends then must queue after this one. The views read the record
  // as it stands now; the connection goes on writing to it.
  document_.TakeHandedOver({Ref<CRequest>(request), Ref<CRequest>::Adopt(request->CopyForView())});
}

void CIoLoop::Flush() {
  if (!finishedSinceFlush_) return;
  finishedSinceFlush_ = false;
  document_.WakeForFinished();
}
