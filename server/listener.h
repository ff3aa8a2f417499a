#pragma once

// The listening socket and the loops that take connections from it.
//
// Every loop that serves (the document's own loop, or each I/O loop) watches the one socket
// through a share of its own, made, used and destroyed on that loop's thread. The listener
// tells the loops what to do by posting to them and never waits for one: a stop makes the
// socket stop listening at once, in every copy of its descriptor, and each loop then lets go
// of it when it comes to the posted word; the descriptor closes after the last.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/async_socket.h"

class CListenSocket;
class Engine;
class ServerContext;
namespace platform {
class EventLoop;
}

// The shares of one loop, touched on that loop's thread only.
class CLoopListeners {
 public:
  // What each connection accepted on this loop reads from its accept on.
  using Contexts = std::function<std::shared_ptr<ServerContext>()>;
  CLoopListeners(Engine& engine, Contexts contexts);
  ~CLoopListeners();
  CLoopListeners(const CLoopListeners&) = delete;
  CLoopListeners& operator=(const CLoopListeners&) = delete;

  // Starts taking connections from the socket.
  void Watch(std::shared_ptr<platform::ListeningSocket> socket);
  // Takes connections still waiting while `takeFirst` (shared with the other loops) lasts,
  // then lets go of the socket. Null takes none.
  void LetGo(const platform::ListeningSocket* socket,
             const std::shared_ptr<std::atomic<int>>& takeFirst);
  // Lets go of every socket, at the end of the loop.
  void Clear();

 private:
  struct Share;
  Engine& engine_;
  Contexts contexts_;
  std::vector<Share> shares_;
};

// A loop the listener tells: where to post, and the shares to post to. The shares are held
// weakly, so that a word that comes after the loop's end does nothing.
struct ListenerLoop {
  platform::EventLoop* loop = nullptr;
  std::weak_ptr<CLoopListeners> listeners;
};

// One listening socket on one address and port, and the loops that take connections from it.
class CListener {
 public:
  // Binds and listens on the port (0: one the system picks). Null when the socket cannot be
  // made, with `error` telling why. Connections cut by the stop are added to `cut`.
  static std::unique_ptr<CListener> Open(const std::string& address, int port,
                                         std::vector<ListenerLoop> loops,
                                         std::shared_ptr<std::atomic<long long>> cut, int& error);
  // Stop().
  ~CListener();
  CListener(const CListener&) = delete;
  CListener& operator=(const CListener&) = delete;

  // Tells every loop to take connections from the socket.
  void Serve();

  const std::string& address() const { return address_; }
  int port() const { return port_; }

  // Stops taking connections at once: the socket stops listening in every copy, those still
  // waiting in its queue are cut (and counted), and every loop is told to let go.
  void Stop();
  // For a move to another socket that listens already: every loop takes, between them, the
  // connections waiting now and then lets go; the last one to let go stops the socket, cutting
  // only what arrived meanwhile. Nothing waits for them.
  void HandOver();

 private:
  CListener(std::shared_ptr<platform::ListeningSocket> socket, std::string address,
            std::vector<ListenerLoop> loops);
  void TellLoops(const std::shared_ptr<std::atomic<int>>& takeFirst);

  std::shared_ptr<platform::ListeningSocket> socket_;
  std::string address_;
  int port_;
  std::vector<ListenerLoop> loops_;
};
