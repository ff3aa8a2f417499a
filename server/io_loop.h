#pragma once

// The server's I/O loops and the settings their connections read.
//
// With more than one loop, each loop runs on a thread of its own with its own engine, and all
// of them take connections from the document's one listening socket. A connection lives on
// the loop that accepted it for its whole life; its CGI notice comes back to that loop. The
// document stays on the thread of the desktop or the console: a loop hands each dispatched
// request over to it as it is dispatched, and at the end of a turn in which one has become
// finished wakes it, so that the document's idle step looks at the queue again.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "http/engine.h"
#include "http/ref.h"
#include "http/request.h"
#include "http/request_sink.h"
#include "http/server_context.h"
#include "platform/event_loop.h"
#include "server/listener.h"

class CIoLoop;

// An unchanging copy of the document's settings, as a connection reads them from its accept
// on. Each loop keeps a copy of its own, so that the loops share no reference count.
class CServedSettings final : public ServerContext {
 public:
  // `loop` is the I/O loop whose connections read this copy, or null for the document's own
  // loop, whose connections hand their requests straight to the queue.
  CServedSettings(const ServerContext& settings, RequestSink& queue,
                  std::shared_ptr<const ContentTypes> types, CIoLoop* loop);
  CServedSettings(const CServedSettings& other, CIoLoop* loop);

  void AddRequest(CRequest* request) override;
  void OnRequestFinished(CRequest* request) override;
  const ContentTypes* GetContentTypes() const override { return types_.get(); }

 private:
  RequestSink& queue_;
  std::shared_ptr<const ContentTypes> types_;
  CIoLoop* loop_;
};

class CIoLoop {
 public:
  // The loop's settings come from `latest`, asked only when `version` has moved.
  using SettingsSource = std::function<std::shared_ptr<const CServedSettings>()>;
  CIoLoop(RequestSink& queue, BodyBudget& bodies, SettingsSource latest,
          const std::atomic<std::uint64_t>& version);
  // Stops the thread if it still runs.
  ~CIoLoop();
  CIoLoop(const CIoLoop&) = delete;
  CIoLoop& operator=(const CIoLoop&) = delete;

  void Start();
  // Tells the loop to end, without waiting: it lets go of the listening sockets, and every
  // connection and CGI run of its engine ends on its thread. Several loops told one after
  // the other end side by side.
  void RequestStop();
  // Waits for the end that RequestStop asked for.
  void Join();
  // Both.
  void Stop();
  // How a listener tells this loop to watch a socket and to let go of it.
  ListenerLoop listenerLoop() { return {&loop_, listeners_}; }

  // On the loop's thread: what its connections tell.
  void HandOver(CRequest* request);
  void NoteFinished() { finishedSinceFlush_ = true; }

  Engine& engine() { return engine_; }
  platform::EventLoop& loop() { return loop_; }

 private:
  std::shared_ptr<ServerContext> CurrentSettings();
  // At the end of every turn: wakes the queue when a request has become finished.
  void Flush();

  RequestSink& queue_;
  platform::EventLoop loop_;
  Engine engine_;
  SettingsSource latest_;
  const std::atomic<std::uint64_t>& version_;
  std::uint64_t settingsVersion_ = 0;
  std::shared_ptr<CServedSettings> settings_;
  // The loop's shares of the listening sockets; on the loop's thread only.
  std::shared_ptr<CLoopListeners> listeners_;
  bool finishedSinceFlush_ = false;
  std::thread thread_;
};
