#pragma once

// The server's I/O loops and the settings their connections read.
//
// With more than one loop, each loop runs on a thread of its own with its own engine, and all
// of them take connections from the document's one listening socket. A connection lives on
// the loop that accepted it for its whole life; its CGI notice comes back to that loop. The
// document stays on the thread of the desktop or the console: a loop hands each dispatched
// request over to it as it is dispatched, and at the end of a turn in which one has become
// finished wakes it, so that the document's idle step looks at the queue again.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "http/engine.h"
#include "http/ref.h"
#include "http/request.h"
#include "http/server_context.h"
#include "platform/event_loop.h"

class CIoLoop;
class CListenSocket;
class CTpwsDoc;
namespace platform {
class CAsyncSocket;
}

// An unchanging copy of the document's settings, as a connection reads them from its accept
// on. Each loop keeps a copy of its own, so that the loops share no reference count.
class CServedSettings final : public ServerContext {
 public:
  // `loop` is the I/O loop whose connections read this copy, or null for the document's own
  // loop, whose connections hand their requests straight to the document.
  CServedSettings(const ServerContext& settings, CTpwsDoc& document,
                  std::shared_ptr<const ContentTypes> types, CIoLoop* loop);
  CServedSettings(const CServedSettings& other, CIoLoop* loop);

  void AddRequest(CRequest* request) override;
  void OnRequestFinished(CRequest* request) override;
  const ContentTypes* GetContentTypes() const override { return types_.get(); }

 private:
  CTpwsDoc& document_;
  std::shared_ptr<const ContentTypes> types_;
  CIoLoop* loop_;
};

// A dispatched request on its way to the document, and what the views are shown of it.
struct HandedRequest {
  Ref<CRequest> request;
  Ref<CRequest> shown;
};

class CIoLoop {
 public:
  // The loop's settings come from `latest`, asked only when `version` has moved.
  using SettingsSource = std::function<std::shared_ptr<const CServedSettings>()>;
  CIoLoop(CTpwsDoc& document, BodyBudget& bodies, SettingsSource latest,
          const std::atomic<std::uint64_t>& version);
  // Stops the thread if it still runs.
  ~CIoLoop();
  CIoLoop(const CIoLoop&) = delete;
  CIoLoop& operator=(const CIoLoop&) = delete;

  void Start();
  // Runs the function on the loop's thread and waits until it has returned.
  void RunAndWait(const std::function<void()>& function);
  // Starts taking connections from the listening socket (from the document's thread).
  bool Share(const platform::CAsyncSocket& listener);
  // Takes what waits in the socket's backlog and lets go of the socket (from the document's
  // thread).
  void Unshare();
  // Ends the loop: its thread stops, and every connection and CGI run of its engine ends on
  // that thread before it is joined.
  void Stop();

  // On the loop's thread: what its connections tell.
  void HandOver(CRequest* request);
  void NoteFinished() { finishedSinceFlush_ = true; }

  Engine& engine() { return engine_; }
  platform::EventLoop& loop() { return loop_; }

 private:
  std::shared_ptr<ServerContext> CurrentSettings();
  // At the end of every turn: wakes the document when a request has become finished.
  void Flush();

  CTpwsDoc& document_;
  platform::EventLoop loop_;
  Engine engine_;
  SettingsSource latest_;
  const std::atomic<std::uint64_t>& version_;
  std::uint64_t settingsVersion_ = 0;
  std::shared_ptr<CServedSettings> settings_;
  std::unique_ptr<CListenSocket> listener_;
  bool finishedSinceFlush_ = false;
  std::thread thread_;
};
