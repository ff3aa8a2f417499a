#include "server/listener.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "http/engine.h"
#include "http/request_socket.h"
#include "platform/event_loop.h"

struct CLoopListeners::Share {
  std::shared_ptr<platform::ListeningSocket> socket;
  // Destroyed before the socket reference goes: it stops watching the descriptor first.
  std::unique_ptr<CListenSocket> watcher;
};

CLoopListeners::CLoopListeners(Engine& engine, Contexts contexts)
    : engine_(engine), contexts_(std::move(contexts)) {}

CLoopListeners::~CLoopListeners() { Clear(); }

void CLoopListeners::Watch(std::shared_ptr<platform::ListeningSocket> socket) {
  // A socket stopped before the word came is left alone: there is nothing to take.
  if (!socket->listening()) return;
  auto watcher = std::make_unique<CListenSocket>(nullptr, engine_);
  watcher->contexts = contexts_;
  // A loop that cannot watch it takes none of its connections; the other loops do.
  if (!watcher->Share(*socket, engine_.loop, platform::FD_ACCEPT)) return;
  shares_.push_back({std::move(socket), std::move(watcher)});
}

void CLoopListeners::LetGo(const platform::ListeningSocket* socket,
                           const std::shared_ptr<std::atomic<int>>& takeFirst) {
  auto it = std::find_if(shares_.begin(), shares_.end(),
                         [socket](const Share& share) { return share.socket.get() == socket; });
  if (it == shares_.end()) return;
  if (takeFirst) {
    while (takeFirst->fetch_sub(1) > 0 && it->socket->listening() &&
           it->watcher->AcceptBacklog(1) == 1) {
    }
  }
  it->watcher.reset();
  shares_.erase(it);
}

void CLoopListeners::Clear() {
  for (Share& share : shares_) share.watcher.reset();
  shares_.clear();
}

std::unique_ptr<CListener> CListener::Open(const std::string& address, int port,
                                           std::vector<ListenerLoop> loops,
                                           std::shared_ptr<std::atomic<long long>> cut,
                                           int& error) {
  std::shared_ptr<platform::ListeningSocket> socket =
      platform::ListeningSocket::Open(port, address, SOMAXCONN, std::move(cut));
  if (!socket) {
    error = platform::CAsyncSocket::GetLastError();
    return nullptr;
  }
  return std::unique_ptr<CListener>(new CListener(std::move(socket), address, std::move(loops)));
}

void CListener::Serve() {
  if (!socket_) return;
  for (const ListenerLoop& loop : loops_) {
    loop.loop->Post([listeners = loop.listeners, socket = socket_] {
      if (auto alive = listeners.lock()) alive->Watch(socket);
    });
  }
}

CListener::CListener(std::shared_ptr<platform::ListeningSocket> socket, std::string address,
                     std::vector<ListenerLoop> loops)
    : socket_(std::move(socket)),
      address_(std::move(address)),
      port_(socket_->port()),
      loops_(std::move(loops)) {}

CListener::~CListener() { Stop(); }

void CListener::Stop() {
  if (!socket_) return;
  socket_->StopListening();
  TellLoops(nullptr);
}

void CListener::HandOver() {
  if (!socket_) return;
  TellLoops(std::make_shared<std::atomic<int>>(socket_->Queued()));
}

void CListener::TellLoops(const std::shared_ptr<std::atomic<int>>& takeFirst) {
  // Each word holds the socket until its loop has let go; the last to let go closes it, and
  // stops it first if it listens still.
  for (const ListenerLoop& loop : loops_) {
    loop.loop->Post([listeners = loop.listeners, socket = socket_, takeFirst] {
      if (auto alive = listeners.lock()) alive->LetGo(socket.get(), takeFirst);
    });
  }
  socket_.reset();
}
