#include "http/request_socket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>

#include "http/engine.h"
#include "http/request_cgi.h"
#include "http/server_context.h"
#include "platform/files.h"

namespace {

constexpr std::size_t kReceiveSize = 1024;
constexpr std::size_t kBodyReceiveSize = 64 * 1024;
// One sendfile step: a loopback download of one client measured about 30 % faster with 4 MiB
// steps than with 1 MiB ones (each of which the socket took whole), level with nginx.
constexpr long long kFileChunk = 4 * 1024 * 1024;
constexpr int kAcceptsPerNotification = 16;

using Stage = ConnectionStage;

// The moves a connection may make: forward along its road, or to the end from anywhere.
// Checked in debug builds only.
[[maybe_unused]] bool CanAdvance(Stage from, Stage to) {
  if (to == Stage::kEnded) return from != Stage::kEnded;
  switch (from) {
    case Stage::kAccepted:
      return to == Stage::kReading;
    case Stage::kReading:
      return to == Stage::kComplete;
    case Stage::kComplete:
      return to == Stage::kSending || to == Stage::kWaitingForProgram;
    case Stage::kWaitingForProgram:
      return to == Stage::kSending;
    case Stage::kSending:
    case Stage::kEnded:
      return false;
  }
  return false;
}

}  // namespace

void CListenSocket::OnAccept(int) {
  // Several pending connections per notification: under load one accept per turn of the
  // loop would make the accept queue the bottleneck.
  for (int i = 0; i < kAcceptsPerNotification; ++i)
    if (!AcceptOne()) return;
}

bool CListenSocket::AcceptOne() {
  std::shared_ptr<ServerContext> settings = contexts ? contexts() : nullptr;
  auto* connection = new CRequestSocket(settings ? settings.get() : document, engine_);
  connection->context = std::move(settings);
  if (!Accept(*connection, engine_.loop)) {
    connection->Release();
    return false;
  }
  // The request line and headers must be complete within the request time-out of now.
  connection->ArmTimeout(connection->document->requestTimeoutSeconds);
  // The request is usually there already: it is read, and mostly answered, before the
  // connection ever joins the loop. A connection the loop cannot watch would never hear
  // from its client again, and is ended as a failed one.
  connection->AddRef();
  if (!connection->HandleInputNow(platform::FD_READ | platform::FD_CLOSE))
    connection->OnClose(GetLastError());
  connection->Release();
  return true;
}

int CListenSocket::AcceptBacklog(int most) {
  int accepted = 0;
  while (accepted < most && AcceptOne()) ++accepted;
  return accepted;
}

CRequestSocket::CRequestSocket(ServerContext* doc, Engine& engine)
    : ioBuffer(kReceiveSize),
      reader(RequestLimits{}, &engine.bodies),
      document(doc),
      engine_(engine),
      timeout_([this] { OnTimeout(); }) {
  engine_.connections.insert(this);
}

CRequestSocket::~CRequestSocket() {
  // A running CGI worker is stopped by its own object before anything here goes away.
  EndCgi();
  CloseFile();
  engine_.timeouts.Clear(timeout_);
  // Before the request goes: giving back its body's share may resume the waiting ones.
  engine_.waitingForRoom.erase(this);
  if (request) {
    MarkFinished();
    request.reset();
  }
  engine_.connections.erase(this);
}

void CRequestSocket::SetStage(Stage next) {
  assert(CanAdvance(stage_, next) && "a connection stage may not follow this one");
  stage_ = next;
  switch (next) {
    case Stage::kAccepted:
    case Stage::kReading:
      break;  // the request time-out runs on from the accept
    case Stage::kSending:
      ArmTimeout(document->sendTimeoutSeconds);
      break;
    case Stage::kComplete:
    case Stage::kWaitingForProgram:
      engine_.timeouts.Clear(timeout_);
      break;
    case Stage::kEnded:
      engine_.timeouts.Clear(timeout_);
      engine_.waitingForRoom.erase(this);
      closed = true;
      break;
  }
}

void CRequestSocket::ArmTimeout(int seconds) {
  if (seconds > 0)
    engine_.timeouts.Set(timeout_, std::chrono::seconds(seconds));
  else
    engine_.timeouts.Clear(timeout_);
}

void CRequestSocket::OnTimeout() {
  switch (stage_) {
    case Stage::kAccepted:
    case Stage::kReading:
    case Stage::kSending:
      break;
    case Stage::kComplete:
    case Stage::kWaitingForProgram:
    case Stage::kEnded:
      return;  // no time-out runs in these stages
  }
  // A client too slow to send its request, or to take its answer, is cut off without an
  // answer: RFC 1945 has no status for it, and an answer the client does not read would
  // only wait in its turn. What it left unread is dropped with the connection.
  Close();
  SetStage(Stage::kEnded);
  Release();
}

void CRequestSocket::WaitForRoom() {
  engine_.waitingForRoom.insert(this);
  // Only the client's going away is watched meanwhile; the request time-out runs on.
  AsyncSelect(platform::FD_CLOSE);
  engine_.WantRoom();
}

void CRequestSocket::ResumeReading() {
  if (stage_ == Stage::kReading) AsyncSelect(platform::FD_READ | platform::FD_CLOSE);
}

int CRequestSocket::AddRef() { return ++refCount; }

int CRequestSocket::Release() {
  int count = --refCount;
  if (count == 0) delete this;
  return count;
}

void CRequestSocket::CloseAll(Engine& engine) {
  std::vector<CRequestSocket*> all(engine.connections.begin(), engine.connections.end());
  for (CRequestSocket* connection : all) {
    if (engine.connections.count(connection) && !connection->closed) connection->EndConnection();
  }
}

void CRequestSocket::OnReceive(int) {
  switch (stage_) {
    case Stage::kAccepted:
      request = Ref<CRequest>::Adopt(new CRequest);
      SetStage(Stage::kReading);
      break;
    case Stage::kReading:
      break;
    case Stage::kComplete:
    case Stage::kWaitingForProgram:
    case Stage::kSending:
    case Stage::kEnded:
      return;  // a request is read once; what follows it is never read
  }
  // Lines are read 1 KiB at a time, so that no line outgrows its limit by more; a body is
  // read in larger steps, since a big upload would otherwise take a notification per KiB,
  // but never beyond its end nor beyond the room left for all the bodies held.
  std::size_t size = kReceiveSize;
  if (reader.parseState == kParseBody) {
    long long room = engine_.bodies.Room();
    if (room == 0) {
      WaitForRoom();
      return;
    }
    size = static_cast<std::size_t>(std::min<long long>(
        {static_cast<long long>(kBodyReceiveSize), reader.BodyLeft(*request), room}));
    size = std::max<std::size_t>(size, 1);
  }
  if (ioBuffer.size() < size) ioBuffer.resize(size);
  int received = Receive(ioBuffer.data(), static_cast<int>(size));
  // An error or the peer's end: a dead connection ends through OnClose.
  if (received <= 0) return;

  reader.Feed(*request, ioBuffer.data(), static_cast<std::size_t>(received));
  // A body may pause, but never for longer than the request time-out at a time.
  if (reader.parseState == kParseBody) ArmTimeout(document->requestTimeoutSeconds);
  if (reader.unread() > 0) unreadInput_ = true;
  if (reader.limitExceeded() != LimitExceeded::kNone) {
    // Past a limit the request is answered at once and nothing more is read.
    SetStage(Stage::kComplete);
    unreadInput_ = true;
    std::vector<char>().swap(ioBuffer);  // nothing more is received
    RecordPeerAddress();
    SendError(400);
    document->AddRequest(request.get());
    SetStage(Stage::kSending);
    AsyncSelect(platform::FD_WRITE | platform::FD_CLOSE);
    return;
  }
  if (reader.complete()) {
    // A receive that did not fill its buffer emptied the socket.
    inputKnownEmpty_ = static_cast<std::size_t>(received) < size;
    Complete();
  }
}

void CRequestSocket::RecordPeerAddress() {
  std::string address;
  int port = 0;
  if (GetPeerName(address, port)) request->peerAddress = address;
}

void CRequestSocket::Complete() {
  SetStage(Stage::kComplete);
  std::vector<char>().swap(ioBuffer);  // nothing more is received
  // Once a request is complete nothing more is read; only the peer's close is watched.
  if (DispatchRequest()) {
    inputKnownEmpty_ = false;  // the client may send more while its program runs
    SetStage(Stage::kWaitingForProgram);
    AsyncSelect(platform::FD_CLOSE);
    return;
  }
  SetStage(Stage::kSending);
  // A fresh connection can nearly always take the answer at once: send it now instead of
  // waiting a turn of the loop for the write notification.
  if (SendPending()) return;  // ended, and possibly gone
  inputKnownEmpty_ = false;   // the client may send more while it takes the answer
  AsyncSelect(platform::FD_WRITE | platform::FD_CLOSE);
}

void CRequestSocket::OnSend(int) {
  switch (stage_) {
    case Stage::kSending:
      SendPending();
      return;
    case Stage::kAccepted:
    case Stage::kReading:
    case Stage::kComplete:
    case Stage::kWaitingForProgram:
    case Stage::kEnded:
      return;  // nothing to send yet, or any more
  }
}

void CRequestSocket::MarkFinished() {
  // Before the client can have the end of the answer: a request it sends next, which another
  // loop may serve, is then never logged before this one. What the log reads is settled once
  // sending has begun.
  if (!request || request->finished) return;
  request->finished = true;
  document->OnRequestFinished(request.get());
}

bool CRequestSocket::SendPending() {
  if (response.pending() > 0) {
    // With nothing of the file left behind the buffer this send may be the answer's last.
    if (file < 0 || fileRemaining_ == 0) MarkFinished();
    int sent = Send(response.data(), response.pending());
    if (sent == platform::SOCKET_ERROR) {
      if (GetLastError() == EWOULDBLOCK || GetLastError() == EINTR) return false;
      EndConnection();
      return true;
    }
    if (request) request->bytesSent += sent;
    if (sent > 0) ArmTimeout(document->sendTimeoutSeconds);
    response.Consume(sent);
    if (response.pending() > 0) return false;
  }
  if (file >= 0 && !SendFromFile()) return false;
  // The next piece of a listing goes out with the next write notification.
  if (listing_ && WriteFolderListing()) return false;
  EndConnection();
  return true;
}

bool CRequestSocket::SendFromFile() {
  // The rest of the file goes from the page cache to the socket in large steps: the bytes
  // on the wire are the same as chunk by chunk through the buffer, at a fraction of the
  // cost. One step per write notification keeps the connections taking turns.
  long long want = kFileChunk;
  if (fileRemaining_ >= 0) want = std::min(want, fileRemaining_);
  if (want == fileRemaining_) MarkFinished();  // the last step of what was announced
  long long sent = want > 0 ? SendFile(file, fileOffset_, want) : 0;
  if (sent == platform::SOCKET_ERROR && (GetLastError() == EINVAL || GetLastError() == ENOSYS)) {
    // A file system that cannot hand pages to a socket: read and send through the buffer.
    auto size = static_cast<std::size_t>(std::min<long long>(want, 64 * 1024));
    long long n = platform::ReadAt(file, response.Room(size), size, fileOffset_);
    if (n <= 0) {
      CloseFile();
      return true;
    }
    fileOffset_ += n;
    if (fileRemaining_ >= 0) fileRemaining_ -= n;
    response.Commit(static_cast<std::size_t>(n));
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
  ArmTimeout(document->sendTimeoutSeconds);
  return false;
}

void CRequestSocket::CloseFile() {
  // Whatever the body was to come from goes: the file, or the listing of a folder.
  listing_.reset();
  platform::CloseDescriptor(file);
  file = -1;
  platform::CloseDescriptor(opened_.fd);
  opened_.fd = -1;
  fileOffset_ = 0;
  fileRemaining_ = -1;
}

void CRequestSocket::OnClose(int error) {
  switch (stage_) {
    case Stage::kEnded:
      return;
    case Stage::kSending:
      // The peer's end of sending is no reason to stop: a client that half-closes after its
      // request still gets the whole answer. A reset or an error is.
      if (error == 0) return;
      break;
    case Stage::kWaitingForProgram:
      CancelCgi();  // the worker gives up at once; the program is stopped
      break;
    case Stage::kAccepted:
    case Stage::kReading:
    case Stage::kComplete:
      break;
  }
  SetStage(Stage::kEnded);
  Release();
}

void CRequestSocket::EndConnection() {
  if (stage_ == Stage::kEnded) return;
  MarkFinished();
  // Input left unread would make the close a reset, which can destroy the answer before the
  // client has read it. An answer sent in the same turn as the last receive, which emptied
  // the socket, leaves nothing to ask about.
  if (unreadInput_ || (!inputKnownEmpty_ && PendingInput() > 0))
    CloseDraining(engine_.drainer);
  else
    Close();
  SetStage(Stage::kEnded);
  Release();
}
