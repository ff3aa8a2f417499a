#pragma once

// An asynchronous stream socket in the manner the server is written for: the object asks
// for notifications with AsyncSelect and gets OnAccept, OnReceive, OnSend and OnClose on the
// loop's thread. A destroyed object gets no further notification.
//
// Notifications are level-triggered: while FD_WRITE is asked for and the socket can take
// data, OnSend keeps coming. The peer's end of sending (FIN) is reported once, as OnClose
// with error 0; a reset or another socket error is reported as OnClose with the error code,
// after which the socket is taken out of the loop.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/event_loop.h"
#include "platform/unique_fd.h"

namespace platform {

class Drainer;

enum SocketEvents : long {
  FD_READ = 0x01,
  FD_WRITE = 0x02,
  FD_OOB = 0x04,
  FD_ACCEPT = 0x08,
  FD_CONNECT = 0x10,
  FD_CLOSE = 0x20,
  FD_ALL_EVENTS = 0x3f,
};

constexpr int SOCKET_ERROR = -1;

// True for a numeric IPv4 address ("127.0.0.1") or IPv6 address ("::1").
bool IsNumericAddress(const std::string& text);
// True for an address of this machine's loopback: 127.0.0.0/8 or ::1, also as an IPv4-mapped
// IPv6 address.
bool IsLoopbackAddress(const sockaddr_storage& address);

// A listening socket that several loops watch, each through a CAsyncSocket::Share of its own.
// Whoever holds it last closes it: a loop lets go on its own thread, when it is told to, and
// nobody waits for that.
class ListeningSocket {
 public:
  // Bound to the port as CAsyncSocket::Create binds and listening as CAsyncSocket::Listen
  // does. Null when that fails, with GetLastError() telling why. Connections cut at the stop
  // are added to `cut`, which may be null.
  static std::shared_ptr<ListeningSocket> Open(int port, const std::string& address, int backlog,
                                               std::shared_ptr<std::atomic<long long>> cut);
  // Stops listening, then closes the descriptor.
  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  int fd() const { return fd_; }
  int port() const;
  // Connections the system has completed that nobody has taken yet.
  int Queued() const;
  // Stops listening in every copy of the descriptor at once and frees the port: a program
  // being started holds a copy until its exec, so closing ours would leave the socket
  // listening. Shutting down the read side does not wait for the copies; it resets the
  // connections still queued, which are counted as they stood just before (a loop may take
  // one in between). Later calls do nothing.
  void StopListening();
  bool listening() const { return !stopped_.load(); }

 private:
  ListeningSocket(int fd, std::shared_ptr<std::atomic<long long>> cut)
      : fd_(fd), cut_(std::move(cut)) {}
  int fd_;
  std::shared_ptr<std::atomic<long long>> cut_;
  std::atomic<bool> stopped_ = false;
};

// A connection taken from a listener's queue and not yet given to the object that serves it.
struct AcceptedConnection {
  UniqueFd fd;
  sockaddr_in6 peer{};  // an IPv4 address fits as well
  socklen_t peerSize = 0;
};

class CAsyncSocket : public EventHandler {
 public:
  CAsyncSocket() = default;
  ~CAsyncSocket() override;
  CAsyncSocket(const CAsyncSocket&) = delete;
  CAsyncSocket& operator=(const CAsyncSocket&) = delete;

  // A non-blocking stream socket bound to the port on all local addresses (dual-stack [::],
  // or 0.0.0.0 where IPv6 is absent), or on the numeric IPv4 or IPv6 `address` when one is
  // given, with SO_REUSEADDR, asking for the given notifications on `loop`.
  bool Create(EventLoop& loop, int port, long events, const std::string& address = {});
  // Listens with TCP_NODELAY, which the accepted sockets inherit, and TCP_DEFER_ACCEPT, so
  // that a connection is usually accepted with its request already there.
  bool Listen(int backlog);
  // Watches the listening socket of `listener` from another loop as well: several loops then
  // take connections from one socket, and each new connection wakes one of them only
  // (EPOLLEXCLUSIVE). The descriptor stays the listener's: Close() only stops watching it, and
  // must come before the listener closes.
  bool Share(const ListeningSocket& listener, EventLoop& loop, long events);
  // Attaches the next pending connection to `connected`, whose notifications then come from
  // `loop`; it joins the loop with its first AsyncSelect, or at the end of HandleInputNow. On
  // EMFILE and the like the listener stops asking for connections for a moment, so that it
  // does not spin.
  bool Accept(CAsyncSocket& connected, EventLoop& loop);
  // The two halves of Accept, so that the object is made only once there is a connection for
  // it: takes the next pending connection (false when there is none, pausing as Accept does),
  // and makes this object the one that serves a connection taken so.
  bool TakeConnection(AcceptedConnection& taken);
  bool Adopt(AcceptedConnection&& taken, EventLoop& loop);
  // For a socket just accepted, asking for `events`: handles the input it may already hold as
  // the loop would a readable notification, and joins the loop only when the handler is left
  // waiting for something. A connection answered at once never costs an epoll_ctl. The caller
  // keeps the object alive meanwhile. False when the socket could not join the loop.
  bool HandleInputNow(long events);
  // Takes over a connected stream socket made elsewhere (one end of a socketpair, say),
  // asking for the given notifications on `loop`.
  bool Attach(EventLoop& loop, int connectedFd, long events);
  bool AsyncSelect(long events);
  // For a listener: stops asking for connections while `hold` is true, whatever else pauses
  // it (the limit of open sockets is reached), and asks again once it is false.
  void HoldAccepting(bool hold);

  // Bytes read, 0 at the peer's end, or SOCKET_ERROR (GetLastError() tells EWOULDBLOCK).
  int Receive(void* buffer, int length);
  // Bytes the socket took, or SOCKET_ERROR. With `more` the kernel holds a short send back
  // for what follows (MSG_MORE), so that a header block and the file behind it leave together.
  int Send(const void* buffer, int length, bool more = false);
  // Sends up to `count` bytes of a file from `offset` on, straight from the page cache;
  // the file's own position is not moved. Bytes the socket took (0 at the end of the
  // file), or SOCKET_ERROR. Virtual so that a test can refuse it as a file system without
  // that support does (EINVAL).
  virtual long long SendFile(int fileFd, long long offset, long long count);
  bool ShutDown(int how);  // SHUT_RD, SHUT_WR or SHUT_RDWR
  // Fixes the kernel's send buffer of this socket at about `bytes` (SO_SNDBUF), which would
  // otherwise grow to megabytes for a client that takes nothing.
  bool SetSendBufferSize(int bytes);
  // Reports the socket writable, and lets a send take more, only while fewer than `bytes` of
  // what it holds are still unsent (TCP_NOTSENT_LOWAT).
  bool SetUnsentLimit(int bytes);
  // Hands this socket's sending to the named congestion control (TCP_CONGESTION) in place of
  // the system's default. "reno" is built into every kernel and open to every process.
  bool SetCongestionControl(const char* name);
  void Close();

  // The peer's address as text: dotted decimal for IPv4 (also when it arrives as an
  // IPv4-mapped IPv6 address), the usual text form for IPv6. An accepted socket knows it from
  // the accept.
  bool GetPeerName(std::string& address, int& port) const;
  // Whether the peer's address is a loopback one (IsLoopbackAddress).
  bool PeerIsLoopback() const;
  // The local port the socket is bound to, 0 when unknown.
  int GetBoundPort() const;
  // Bytes waiting to be read.
  int PendingInput() const;

  // Closes the socket without losing what was sent to a reset: the sending side is shut
  // down and whatever the peer still sends is read and dropped for a short bounded time,
  // then the descriptor is closed, and `closed` is told. Used when input was left unread.
  void CloseDraining(Drainer& drainer, std::function<void()> closed = {});

  static int GetLastError();
  int fd() const { return fd_; }
  // The loop the socket was created or accepted for; null before.
  EventLoop* loop() const { return loop_; }

  virtual void OnAccept(int error) { (void)error; }
  virtual void OnReceive(int error) { (void)error; }
  virtual void OnSend(int error) { (void)error; }
  virtual void OnClose(int error) { (void)error; }

 protected:
  void OnEvents(std::uint32_t events) override;
  // What GetLastError() tells next, for a failure reported without a system call.
  static void SetLastError(int error);

 private:
  bool AttachFd(EventLoop& loop, int fd, bool watchNow);
  // The peer's address as accept4 gave it, or else as the socket tells it.
  bool ReadPeer(sockaddr_storage& storage) const;
  std::uint32_t EpollEvents() const;
  bool Update();
  void PauseAccepting();

  EventLoop* loop_ = nullptr;
  int fd_ = -1;
  long events_ = 0;
  bool peerClosed_ = false;     // FIN seen
  bool closeReported_ = false;  // OnClose(0) delivered for it
  bool failed_ = false;         // error or hang-up reported; out of the loop
  bool acceptPaused_ = false;
  bool acceptHeld_ = false;
  // Watched with EPOLLEXCLUSIVE, which epoll cannot modify: a change takes the socket out of
  // the loop and puts it back.
  bool exclusive_ = false;
  bool ownsFd_ = true;  // false for a shared listener
  EventLoop::TimerId resumeTimer_ = 0;
  // The peer's address as accept4 gave it (an IPv4 one fits as well); size 0 when unknown.
  sockaddr_in6 peer_{};
  socklen_t peerSize_ = 0;
};

}  // namespace platform
