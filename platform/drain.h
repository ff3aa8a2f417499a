#pragma once

// The sockets of one event loop that are closing without a reset. Closing a socket with
// unread input makes the kernel send a reset, which can destroy the answer before the peer has
// read it; draining first avoids that.

#include <functional>
#include <list>
#include <memory>

#include "platform/unique_fd.h"

namespace platform {

class EventLoop;

class Drainer {
 public:
  explicit Drainer(EventLoop& loop);
  ~Drainer();  // closes every socket still draining
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;

  // Shuts down the sending side of a connected socket, reads and drops what the peer still
  // sends until it closes, a byte budget is spent or a short time has passed, then closes the
  // descriptor. The number of sockets draining at once is bounded; past it a socket is closed
  // at once. `closed`, when given, is told as the descriptor closes. On the loop's thread.
  void DrainAndClose(UniqueFd fd, std::function<void()> closed = {});

  // Sockets draining now.
  int Count() const { return static_cast<int>(draining_.size()); }

  // Closes every draining socket at once (at shutdown).
  void CloseAll();

 private:
  class Socket;
  EventLoop& loop_;
  std::list<std::unique_ptr<Socket>> draining_;
};

}  // namespace platform
