#include "platform/async_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/drain.h"

namespace platform {
namespace {

thread_local int lastError = 0;

int Fail() {
  lastError = errno;
  return SOCKET_ERROR;
}

// A non-blocking stream socket with SO_REUSEADDR bound to the port on `address`, or on all
// local addresses when it is empty: dual-stack [::], or 0.0.0.0 where IPv6 is absent. The
// descriptor, or -1 with lastError set.
int BindStreamSocket(int port, const std::string& address) {
  int one = 1, zero = 0;
  auto bound = [](int fd, const void* where, socklen_t size) {
    if (bind(fd, static_cast<const sockaddr*>(where), size) == 0) return fd;
    lastError = errno;
    close(fd);
    return -1;
  };
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<std::uint16_t>(port));
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (!address.empty()) {
    bool isV4 = inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1;
    if (!isV4 && inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) != 1) {
      lastError = EINVAL;
      return -1;
    }
    int fd = socket(isV4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail();
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // "::" given by name means every address, IPv4 ones too, as the default does.
    if (!isV4) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    return isV4 ? bound(fd, &v4, sizeof v4) : bound(fd, &v6, sizeof v6);
  }
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    v6.sin6_addr = in6addr_any;
    return bound(fd, &v6, sizeof v6);
  }
  if (errno != EAFNOSUPPORT) return Fail();
  fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail();
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  v4.sin_addr.s_addr = htonl(INADDR_ANY);
  return bound(fd, &v4, sizeof v4);
}

// Listening options the accepted sockets inherit on Linux, which saves a setsockopt per
// connection. With the deferred accept the kernel hands over a connection once its first bytes
// are there (or, for a client that stays silent, after about a second), so the first read
// rarely waits.
bool ListenOn(int fd, int backlog) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);
  if (listen(fd, backlog) == 0) return true;
  Fail();
  return false;
}

int BoundPort(int fd) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) return 0;
  if (storage.ss_family == AF_INET)
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

}  // namespace

std::shared_ptr<ListeningSocket> ListeningSocket::Open(
    int port, const std::string& address, int backlog,
    std::shared_ptr<std::atomic<long long>> cut) {
  int fd = BindStreamSocket(port, address);
  if (fd < 0) return nullptr;
  if (!ListenOn(fd, backlog)) {
    close(fd);
    return nullptr;
  }
  return std::shared_ptr<ListeningSocket>(new ListeningSocket(fd, std::move(cut)));
}

ListeningSocket::~ListeningSocket() {
  StopListening();
  close(fd_);
}

int ListeningSocket::port() const { return BoundPort(fd_); }

int ListeningSocket::Queued() const {
  // For a listening socket the kernel reports its accept queue's length as the unacknowledged
  // count.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return static_cast<int>(info.tcpi_unacked);
}

void ListeningSocket::StopListening() {
  if (stopped_.exchange(true)) return;
  const int queued = Queued();
  shutdown(fd_, SHUT_RD);
  if (cut_) *cut_ += queued;
}

int CAsyncSocket::GetLastError() { return lastError; }

void CAsyncSocket::SetLastError(int error) { lastError = error; }

CAsyncSocket::~CAsyncSocket() { Close(); }

bool CAsyncSocket::AttachFd(EventLoop& loop, int fd, bool watchNow) {
  loop_ = &loop;
  fd_ = fd;
  peerClosed_ = closeReported_ = failed_ = false;
  // An accepted socket joins the loop with its first AsyncSelect, saving a system call.
  return !watchNow || loop.Add(*this, fd_, EpollEvents());
}

bool IsNumericAddress(const std::string& text) {
  in6_addr v6;
  in_addr v4;
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

bool CAsyncSocket::Create(EventLoop& loop, int port, long events, const std::string& address) {
  Close();
  events_ = events;
  int fd = BindStreamSocket(port, address);
  if (fd < 0) return false;
  if (!AttachFd(loop, fd, true)) {
    lastError = errno;
    close(fd);
    fd_ = -1;
    return false;
  }
  return true;
}

bool CAsyncSocket::Attach(EventLoop& loop, int connectedFd, long events) {
  Close();
  events_ = events;
  return AttachFd(loop, connectedFd, true);
}

bool CAsyncSocket::Share(const ListeningSocket& listener, EventLoop& loop, long events) {
  const int listenerFd = listener.fd();
  Close();
  if (listenerFd < 0) {
    lastError = EBADF;
    return false;
  }
  events_ = events;
  exclusive_ = true;
  ownsFd_ = false;
  if (AttachFd(loop, listenerFd, true)) return true;
  lastError = errno;
  fd_ = -1;
  return false;
}

bool CAsyncSocket::Listen(int backlog) { return ListenOn(fd_, backlog); }

bool CAsyncSocket::SetSendBufferSize(int bytes) {
  return fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool CAsyncSocket::SetUnsentLimit(int bytes) {
  return fd_ >= 0 && setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) == 0;
}

bool CAsyncSocket::SetCongestionControl(const char* name) {
  return fd_ >= 0 && setsockopt(fd_, IPPROTO_TCP, TCP_CONGESTION, name,
                                static_cast<socklen_t>(strlen(name))) == 0;
}

bool CAsyncSocket::Accept(CAsyncSocket& connected, EventLoop& loop) {
  AcceptedConnection taken;
  return TakeConnection(taken) && connected.Adopt(std::move(taken), loop);
}

bool CAsyncSocket::TakeConnection(AcceptedConnection& taken) {
  socklen_t peerSize = sizeof taken.peer;
  int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&taken.peer), &peerSize,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    lastError = errno;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseAccepting();
    return false;
  }
  taken.fd.reset(fd);
  taken.peerSize = peerSize <= sizeof taken.peer ? peerSize : 0;
  return true;
}

bool CAsyncSocket::Adopt(AcceptedConnection&& taken, EventLoop& loop) {
  Close();
  events_ = 0;
  peer_ = taken.peer;
  peerSize_ = taken.peerSize;
  if (!AttachFd(loop, taken.fd.release(), false)) {
    lastError = errno;
    Close();
    return false;
  }
  return true;
}

void CAsyncSocket::PauseAccepting() {
  // The pending connection stays in the queue and would wake us again at once; wait until
  // descriptors may have been freed.
  if (acceptPaused_ || !loop_) return;
  acceptPaused_ = true;
  Update();
  resumeTimer_ = loop_->AddTimer(std::chrono::milliseconds(100), [this] {
    resumeTimer_ = 0;
    acceptPaused_ = false;
    Update();
  });
}

void CAsyncSocket::HoldAccepting(bool hold) {
  if (acceptHeld_ == hold) return;
  acceptHeld_ = hold;
  Update();
}

bool CAsyncSocket::HandleInputNow(long events) {
  events_ = events;
  // What OnEvents does for EPOLLIN; a Receive that meets the peer's end records it.
  if (events_ & FD_READ) OnReceive(0);
  if (peerClosed_ && !closeReported_ && (events_ & FD_CLOSE)) {
    closeReported_ = true;
    OnClose(0);
  }
  // Still open and not yet watched: the handler waits for more input.
  if (fd_ < 0 || failed_ || registration()) return true;
  return Update();
}

bool CAsyncSocket::AsyncSelect(long events) {
  events_ = events;
  return Update() && fd_ >= 0;
}

std::uint32_t CAsyncSocket::EpollEvents() const {
  std::uint32_t ev = 0;
  if ((events_ & FD_ACCEPT) && !acceptPaused_ && !acceptHeld_) ev |= EPOLLIN;
  if ((events_ & FD_READ) && !peerClosed_) ev |= EPOLLIN;
  if (events_ & FD_WRITE) ev |= EPOLLOUT;
  if ((events_ & FD_CLOSE) && !peerClosed_) ev |= EPOLLRDHUP;
  if (exclusive_ && ev) ev |= EPOLLEXCLUSIVE;
  return ev;
}

bool CAsyncSocket::Update() {
  if (fd_ < 0 || failed_ || !loop_) return true;  // nothing to watch
  if (exclusive_) {
    // Out and back in: nothing asked for (a pause) leaves it out until the next change.
    if (registration()) loop_->Remove(*this);
    std::uint32_t ev = EpollEvents();
    if (!ev || loop_->Add(*this, fd_, ev)) return true;
    lastError = errno;
    return false;
  }
  if (registration()) return loop_->Modify(*this, EpollEvents());
  if (loop_->Add(*this, fd_, EpollEvents())) return true;
  lastError = errno;
  return false;
}

int CAsyncSocket::Receive(void* buffer, int length) {
  ssize_t n = recv(fd_, buffer, static_cast<std::size_t>(length), 0);
  if (n < 0) return Fail();
  if (n == 0 && length > 0 && !peerClosed_) {
    peerClosed_ = true;
    Update();
  }
  return static_cast<int>(n);
}

int CAsyncSocket::Send(const void* buffer, int length, bool more) {
  ssize_t n =
      send(fd_, buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
  if (n < 0) return Fail();
  return static_cast<int>(n);
}

long long CAsyncSocket::SendFile(int fileFd, long long offset, long long count) {
  off_t position = static_cast<off_t>(offset);
  ssize_t n = sendfile(fd_, fileFd, &position, static_cast<std::size_t>(count));
  if (n < 0) return Fail();
  return n;
}

bool CAsyncSocket::ShutDown(int how) {
  if (shutdown(fd_, how) == 0) return true;
  Fail();
  return false;
}

void CAsyncSocket::Close() {
  if (resumeTimer_) {
    if (loop_) loop_->CancelTimer(resumeTimer_);
    resumeTimer_ = 0;
  }
  exclusive_ = false;
  acceptPaused_ = false;
  acceptHeld_ = false;
  peerSize_ = 0;
  if (fd_ < 0) return;
  if (loop_) loop_->Remove(*this);
  if (ownsFd_) close(fd_);
  ownsFd_ = true;
  fd_ = -1;
}

void CAsyncSocket::CloseDraining(Drainer& drainer, std::function<void()> closed) {
  if (fd_ < 0) return;
  if (loop_) loop_->Remove(*this);
  drainer.DrainAndClose(UniqueFd(std::exchange(fd_, -1)), std::move(closed));
}

namespace {

// Dotted decimal, as inet_ntop writes it, without its formatted printing: every request
// records its client's address.
void WriteIPv4(const unsigned char* bytes, std::string& out) {
  char text[16];
  char* at = text;
  for (int i = 0; i < 4; ++i) {
    unsigned value = bytes[i];
    if (i > 0) *at++ = '.';
    if (value >= 100) *at++ = static_cast<char>('0' + value / 100);
    if (value >= 10) *at++ = static_cast<char>('0' + value / 10 % 10);
    *at++ = static_cast<char>('0' + value % 10);
  }
  out.assign(text, at);
}

}  // namespace

bool CAsyncSocket::ReadPeer(sockaddr_storage& storage) const {
  socklen_t size = sizeof storage;
  if (peerSize_ > 0) {
    std::memcpy(&storage, &peer_, peerSize_);
    return true;
  }
  return getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &size) == 0;
}

bool IsLoopbackAddress(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
  return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
}

bool CAsyncSocket::PeerIsLoopback() const {
  sockaddr_storage storage{};
  return ReadPeer(storage) && IsLoopbackAddress(storage);
}

bool CAsyncSocket::GetPeerName(std::string& address, int& port) const {
  sockaddr_storage storage{};
  if (!ReadPeer(storage)) return false;
  if (storage.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    WriteIPv4(reinterpret_cast<const unsigned char*>(&in->sin_addr), address);
    port = ntohs(in->sin_port);
  } else if (storage.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      WriteIPv4(&in6->sin6_addr.s6_addr[12], address);
    } else {
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      address = text;
    }
    port = ntohs(in6->sin6_port);
  } else {
    return false;
  }
  return true;
}

int CAsyncSocket::GetBoundPort() const { return BoundPort(fd_); }

int CAsyncSocket::PendingInput() const {
  int count = 0;
  if (fd_ < 0 || ioctl(fd_, FIONREAD, &count) != 0) return 0;
  return count;
}

void CAsyncSocket::OnEvents(std::uint32_t ev) {
  // Each notification may destroy this object; the registration record outlives the batch
  // and tells whether it is still there.
  Registration* self = registration();
  auto alive = [self] { return EventLoop::IsAlive(self); };

  if (ev & (EPOLLERR | EPOLLHUP)) {
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error == 0 && !(ev & EPOLLERR) && (events_ & FD_READ) && PendingInput() > 0) {
      OnReceive(0);  // a hang-up with data still to read: read it first
      if (!alive()) return;
    }
    failed_ = true;
    if (loop_) loop_->Remove(*this);
    OnClose(error ? error : ECONNRESET);
    return;
  }
  if (ev & EPOLLIN) {
    if (events_ & FD_ACCEPT) {
      OnAccept(0);
      if (!alive()) return;
    } else if (events_ & FD_READ) {
      OnReceive(0);
      if (!alive()) return;
    }
  }
  // The peer's end is reported once, and only after everything before it has been read
  // (a Receive of 0 bytes inside OnReceive also finds it).
  if (!peerClosed_ && (ev & EPOLLRDHUP) && (!(events_ & FD_READ) || PendingInput() == 0)) {
    peerClosed_ = true;
    Update();
  }
  if (peerClosed_ && !closeReported_ && (events_ & FD_CLOSE)) {
    closeReported_ = true;
    OnClose(0);
    if (!alive()) return;
  }
  if ((ev & EPOLLOUT) && (events_ & FD_WRITE)) OnSend(0);
}

}  // namespace platform
