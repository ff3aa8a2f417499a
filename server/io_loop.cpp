#include "server/io_loop.h"

#include "http/request_socket.h"

CServedSettings::CServedSettings(const ServerContext& settings, RequestSink& queue,
                                 std::shared_ptr<const ContentTypes> types, CIoLoop* loop)
    : ServerContext(settings), queue_(queue), types_(std::move(types)), loop_(loop) {}

CServedSettings::CServedSettings(const CServedSettings& other, CIoLoop* loop)
    : ServerContext(other), queue_(other.queue_), types_(other.types_), loop_(loop) {}

void CServedSettings::AddRequest(CRequest* request) {
  if (loop_)
    loop_->HandOver(request);
  else
    queue_.AddRequestShownAs(request, request);
}

void CServedSettings::OnRequestFinished(CRequest*) {
  // On the document's own loop the idle step runs after the handler that finished it.
  if (loop_)
    loop_->NoteFinished();
  else
    queue_.NoteFinished();
}

CIoLoop::CIoLoop(RequestSink& queue, BodyBudget& bodies, SettingsSource latest,
                 const std::atomic<std::uint64_t>& version)
    : queue_(queue),
      engine_(loop_, bodies),
      latest_(std::move(latest)),
      version_(version),
      listeners_(std::make_shared<CLoopListeners>(engine_, [this] { return CurrentSettings(); })) {
  loop_.SetIdleHook([this](long count) {
    if (count == 0) {
      Flush();
      engine_.FreeReturnedRecords();
    }
    return false;
  });
}

CIoLoop::~CIoLoop() { Stop(); }

void CIoLoop::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    engine_.MoveToThisThread();
    while (!loop_.quitting()) loop_.RunOnce(-1);
    // The listening sockets go first, so that the last of their holders closes each; then
    // everything else ends on this thread.
    listeners_->Clear();
    engine_.Shutdown();
  });
}

void CIoLoop::RequestStop() { loop_.Quit(); }

void CIoLoop::Join() {
  if (thread_.joinable()) thread_.join();
}

void CIoLoop::Stop() {
  RequestStop();
  Join();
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
  queue_.TakeHandedOver({Ref<CRequest>(request), Ref<CRequest>::Adopt(request->CopyForView())});
}

void CIoLoop::Flush() {
  if (!finishedSinceFlush_) return;
  finishedSinceFlush_ = false;
  queue_.WakeForFinished();
}
