#include "http/request_socket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "http/request.h"
#include "http/server_context.h"
#include "platform/files.h"

namespace {

constexpr std::size_t kReceiveSize = 1024;
constexpr std::size_t kBodyReceiveSize = 64 * 1024;
constexpr long long kFileChunk = 1024 * 1024;
constexpr int kAcceptsPerNotification = 16;
std::unordered_set<CRequestSocket*> liveConnections;

}  // namespace

void CListenSocket::OnAccept(int) {
  // Several pending connections per notification: under load one accept per turn of the
  // loop would make the accept queue the bottleneck.
  for (int i = 0; i < kAcceptsPerNotification; ++i) {
    auto* connection = new CRequestSocket(document);
    if (!Accept(*connection)) {
      connection->Release();
      return;
    }
    // A connection the loop cannot watch would never hear from its client again.
    if (!connection->AsyncSelect(platform::FD_READ | platform::FD_CLOSE)) {
      connection->Close();
      connection->Release();
      return;
    }
  }
}

CRequestSocket::CRequestSocket(ServerContext* doc) : ioBuffer(kReceiveSize), document(doc) {
  liveConnections.insert(this);
}

CRequestSocket::~CRequestSocket() {
  // A running CGI worker is stopped by its own object before anything here goes away.
  EndCgi();
  CloseFile();
  if (request) {
    request->finished = true;
    request->Release();
  }
  liveConnections.erase(this);
}

int CRequestSocket::AddRef() { return ++refCount; }

int CRequestSocket::Release() {
  int count = --refCount;
  if (count == 0) delete this;
  return count;
}

int CRequestSocket::LiveCount() { return static_cast<int>(liveConnections.size()); }

void CRequestSocket::CloseAll() {
  std::vector<CRequestSocket*> all(liveConnections.begin(), liveConnections.end());
  for (CRequestSocket* connection : all) {
    if (liveConnections.count(connection) && !connection->closed) connection->EndConnection();
  }
}

void CRequestSocket::OnReceive(int) {
  if (!request) request = new CRequest;
  // Lines are read 1 KiB at a time, so that no line outgrows its limit by more; a body is
  // read in larger steps, since a big upload would otherwise take a notification per KiB.
  std::size_t size = reader.parseState == kParseBody ? kBodyReceiveSize : kReceiveSize;
  if (ioBuffer.size() < size) ioBuffer.resize(size);
  int received = Receive(ioBuffer.data(), static_cast<int>(size));
  // An error or the peer's end: a dead connection ends through OnClose.
  if (received <= 0) return;

  reader.Feed(*request, ioBuffer.data(), static_cast<std::size_t>(received));
  if (reader.unread() > 0) unreadInput_ = true;
  if (reader.limitExceeded() != LimitExceeded::kNone) {
    // Past a limit the request is answered at once and nothing more is read.
    unreadInput_ = true;
    ioBuffer.clear();
    pendingBytes = 0;
    RecordPeerAddress();
    SendError(reader.limitExceeded() == LimitExceeded::kBodiesHeld ? 503 : 400);
    dispatched_ = true;
    document->AddRequest(request);
    AsyncSelect(platform::FD_WRITE | platform::FD_CLOSE);
    return;
  }
  if (reader.complete() && !dispatched_) Complete();
}

void CRequestSocket::RecordPeerAddress() {
  std::string address;
  int port = 0;
  if (GetPeerName(address, port)) request->peerAddress = address;
}

void CRequestSocket::Complete() {
  dispatched_ = true;
  ioBuffer.clear();  // from now on the empty send buffer
  pendingBytes = 0;
  // Once a request is complete nothing more is read; only the peer's close is watched.
  if (DispatchRequest()) {
    waitingForCgi_ = true;
    AsyncSelect(platform::FD_CLOSE);
    return;
  }
  // A fresh connection can nearly always take the answer at once: send it now instead of
  // waiting a turn of the loop for the write notification.
  if (SendPending()) return;  // ended, and possibly gone
  AsyncSelect(platform::FD_WRITE | platform::FD_CLOSE);
}

void CRequestSocket::OnSend(int) { SendPending(); }

bool CRequestSocket::SendPending() {
  if (pendingBytes > 0) {
    int sent = Send(ioBuffer.data(), pendingBytes);
    if (sent == platform::SOCKET_ERROR) {
      if (GetLastError() == EWOULDBLOCK || GetLastError() == EINTR) return false;
      EndConnection();
      return true;
    }
    if (request) request->bytesSent += sent;
    if (sent < pendingBytes) {
      ioBuffer.erase(ioBuffer.begin(), ioBuffer.begin() + sent);
      pendingBytes -= sent;
      return false;
    }
    pendingBytes = 0;
  }
  if (file >= 0 && !SendFromFile()) return false;
  EndConnection();
  return true;
}

bool CRequestSocket::SendFromFile() {
  // The rest of the file goes from the page cache to the socket in large steps: the bytes
  // on the wire are the same as chunk by chunk through the buffer, at a fraction of the
  // cost. One step per write notification keeps the connections taking turns.
  long long want = kFileChunk;
  if (fileRemaining_ >= 0) want = std::min(want, fileRemaining_);
  long long sent = want > 0 ? SendFile(file, fileOffset_, want) : 0;
  if (sent == platform::SOCKET_ERROR && (GetLastError() == EINVAL || GetLastError() == ENOSYS)) {
    // A file system that cannot hand pages to a socket: read and send through the buffer.
    ioBuffer.resize(static_cast<std::size_t>(std::min<long long>(want, 64 * 1024)));
    long long n = platform::ReadAt(file, ioBuffer.data(), ioBuffer.size(), fileOffset_);
    if (n <= 0) {
      CloseFile();
      return true;
    }
    fileOffset_ += n;
    if (fileRemaining_ >= 0) fileRemaining_ -= n;
    pendingBytes = static_cast<int>(n);
    return false;  // sent by the next write notification
  }
  if (sent == platform::SOCKET_ERROR) {
    if (GetLastError() == EWOULDBLOCK || GetLastError() == EINTR) return false;
    CloseFile();
    return true;  // a failed send ends the connection
  }
  if (sent == 0) {
    CloseFile();  // the end of the file, or of what "Content-length" announced
    return true;
  }
  fileOffset_ += sent;
  if (fileRemaining_ >= 0) fileRemaining_ -= sent;
  if (request) request->bytesSent += sent;
  return false;
}

void CRequestSocket::CloseFile() {
  platform::CloseDescriptor(file);
  file = -1;
  fileOffset_ = 0;
  fileRemaining_ = -1;
}

void CRequestSocket::OnClose(int error) {
  // While the answer is being sent, the peer's end of sending is no reason to stop: a client
  // that half-closes after its request still gets the whole answer. A reset or an error is.
  if (closed) return;
  bool sending = dispatched_ && !waitingForCgi_;
  if (sending && error == 0) return;
  closed = true;
  if (waitingForCgi_) CancelCgi();  // the worker gives up at once; the program is stopped
  Release();
}

void CRequestSocket::EndConnection() {
  if (closed) return;
  // Input left unread would make the close a reset, which can destroy the answer before the
  // client has read it.
  if (unreadInput_ || PendingInput() > 0) {
    CloseDraining();
  } else {
    ShutDown(SHUT_RDWR);
    Close();
  }
  closed = true;
  Release();
}
