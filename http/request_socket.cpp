#include "http/request_socket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "http/engine.h"
#include "http/request_cgi.h"
#include "http/server_context.h"
#include "platform/ascii.h"
#include "platform/files.h"

namespace {

constexpr std::size_t kReceiveSize = 1024;
constexpr std::size_t kBodyReceiveSize = 64 * 1024;
// A file read through the buffer, where sendfile cannot serve, goes in pieces of this size, so
// that a client that takes nothing holds no more of it.
constexpr std::size_t kReadPiece = 8 * 1024;
// One sendfile step, and the most of a file's bytes its socket may hold unsent. Bytes queued
// but unsent leave later from the processing of the client's acknowledgements, which on
// loopback runs on the client's CPU: one stream's client then does the sender's work as well
// as its own. Small steps with a low unsent limit keep the sending in the server's own calls.
// Measured on one 1 GiB loopback download: level with the best peer, where 4 MiB steps with
// no limit were 0.77 of it, and either change alone did not help. A limit of 32 KiB rather
// than 128 leaves the client less of the sending still, which a client that is itself the
// bound of the stream (curl, in small reads) turns into speed.
constexpr long long kFileChunk = 256 * 1024;
constexpr int kFileUnsentLimit = 32 * 1024;
// A long answer to a client on this machine goes out under this congestion control instead of
// the system's. The loopback has no link to share and no queue to fill, so the control has
// nothing to protect; a pacing one (BBR, a common default) spaces the segments out by its
// estimate of the delivery rate, and each spaced-out segment then wakes the client again,
// which cost about a quarter of one stream's rate here. Clients elsewhere keep the system's
// choice.
constexpr char kLoopbackCongestionControl[] = "reno";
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
      return to == Stage::kAccepted;  // a kept connection waits for its next request
    case Stage::kEnded:
      return false;
  }
  return false;
}

// Whether the request asks for its connection to be kept: "keep-alive" among the
// comma-separated tokens of its "Connection" header, in any letter case, and no "close".
bool AsksToKeepAlive(const CRequest& request) {
  const std::string* value = request.FindHeader("connection");
  if (!value) return false;
  bool keep = false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view token = platform::TrimBlanks(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (platform::SameIgnoringCase(token, "close")) return false;
    if (platform::SameIgnoringCase(token, "keep-alive")) keep = true;
  }
  return keep;
}

// The number of a "Content-length" value: digits only, as a body's length must be.
bool LengthOf(std::string_view value, long long& length) {
  if (value.empty()) return false;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  return error == std::errc() && end == value.data() + value.size() && length >= 0;
}

}  // namespace

CListenSocket::CListenSocket(ServerContext* doc, Engine& engine) : document(doc), engine_(engine) {
  engine_.AddListener(*this);
}

CListenSocket::~CListenSocket() { engine_.RemoveListener(*this); }

void CListenSocket::OnAccept(int) {
  // Several pending connections per notification: under load one accept per turn of the
  // loop would make the accept queue the bottleneck. They are given the settings as they
  // stand at the notification.
  std::shared_ptr<ServerContext> settings = contexts ? contexts() : nullptr;
  for (int i = 0; i < kAcceptsPerNotification; ++i)
    if (!AcceptOne(settings)) return;
}

bool CListenSocket::AcceptOne(const std::shared_ptr<ServerContext>& settings) {
  ServerContext* served = settings ? settings.get() : document;
  // The place among the open sockets is taken before the accept: with several loops a check
  // and a count made apart would let them all pass the limit together.
  const int limit = served->maxConnections;
  if (!engine_.TakeConnectionSlot(limit)) {
    engine_.HoldAccepting(limit);
    return false;
  }
  // The connection's object is made only for a connection: the last accept of every
  // notification finds none.
  platform::AcceptedConnection taken;
  if (!TakeConnection(taken)) {
    engine_.GiveConnectionSlot();
    return false;
  }
  auto* connection = new CRequestSocket(served, engine_);
  connection->context_ = settings;
  if (!connection->Adopt(std::move(taken), engine_.loop)) {
    engine_.GiveConnectionSlot();
    connection->Release();
    return false;
  }
  connection->holdsSlot_ = true;
  // The request is usually there already: it is read, and mostly answered, before the
  // connection ever joins the loop. A connection the loop cannot watch would never hear
  // from its client again, and is ended as a failed one.
  connection->AddRef();
  if (!connection->HandleInputNow(platform::FD_READ | platform::FD_CLOSE))
    connection->OnClose(GetLastError());
  // The request line and headers must be complete within the request time-out of the
  // accept. It is armed only for a request still to come: one answered at once never waits.
  if (!connection->closed_ && !connection->kept_ &&
      (connection->stage_ == Stage::kAccepted || connection->stage_ == Stage::kReading))
    connection->ArmTimeout(served->requestTimeoutSeconds);
  connection->Release();
  return true;
}

int CListenSocket::AcceptBacklog(int most) {
  std::shared_ptr<ServerContext> settings = contexts ? contexts() : nullptr;
  int accepted = 0;
  while (accepted < most && AcceptOne(settings)) ++accepted;
  return accepted;
}

CRequestSocket::CRequestSocket(ServerContext* doc, Engine& engine)
    : engine_(engine),
      document_(doc),
      reader_(RequestLimits{}, &engine.bodies),
      timeout_([this] { OnTimeout(); }) {
  engine_.Add(*this);
}

CRequestSocket::~CRequestSocket() {
  // A running program is stopped by its run's object before anything here goes away.
  cgiThread_.reset();
  body_.Reset();
  engine_.timeouts.Clear(timeout_);
  if (liveStream_) engine_.LeaveStream(*this);
  CloseSocket(false);
  // Before the request goes: giving back its body's share may resume the waiting ones.
  engine_.StopWaitingForRoom(*this);
  if (request_) {
    MarkFinished();
    request_.reset();
  }
  engine_.Remove(*this);
}

void CRequestSocket::SetStage(Stage next, bool armSendTimeout) {
  assert(CanAdvance(stage_, next) && "a connection stage may not follow this one");
  stage_ = next;
  switch (next) {
    case Stage::kAccepted:
    case Stage::kReading:
      break;  // the request time-out runs on from the accept
    case Stage::kSending:
      if (armSendTimeout) ArmTimeout(document_->sendTimeoutSeconds);
      break;
    case Stage::kComplete:
    case Stage::kWaitingForProgram:
      engine_.timeouts.Clear(timeout_);
      break;
    case Stage::kEnded:
      engine_.timeouts.Clear(timeout_);
      engine_.StopWaitingForRoom(*this);
      // The socket goes now, also while a program's notice keeps the object a while longer:
      // it counts among the open ones only as long as it is open.
      CloseSocket(false);
      closed_ = true;
      break;
  }
}

void CRequestSocket::CloseSocket(bool draining) {
  if (draining && fd() >= 0) {
    // A draining socket keeps its place among the open ones until its descriptor closes.
    std::function<void()> closed;
    if (std::exchange(holdsSlot_, false))
      closed = [&engine = engine_] { engine.GiveConnectionSlot(); };
    CloseDraining(engine_.drainer, std::move(closed));
    return;
  }
  Close();
  if (std::exchange(holdsSlot_, false)) engine_.GiveConnectionSlot();
}

void CRequestSocket::ArmTimeout(int seconds) {
  if (seconds > 0 && !liveStream_)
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
  CloseSocket(false);
  SetStage(Stage::kEnded);
  Release();
}

void CRequestSocket::WaitForRoom() {
  // Only the client's going away is watched meanwhile; the request time-out runs on.
  AsyncSelect(platform::FD_CLOSE);
  engine_.WaitForRoom(*this);
}

void CRequestSocket::ResumeReading() {
  if (stage_ != Stage::kReading) return;
  if (peerEnded_)
    ReadHeldInput();  // the loop tells nothing more of the input
  else
    AsyncSelect(platform::FD_READ | platform::FD_CLOSE);
}

int CRequestSocket::AddRef() { return ++refCount_; }

int CRequestSocket::Release() {
  int count = --refCount_;
  if (count == 0) delete this;
  return count;
}

void CRequestSocket::BeginRequest() {
  request_ = Ref<CRequest>::Adopt(engine_.NewRecord());
  SetStage(Stage::kReading);
  // The idle time-out is over once the next request has begun; its own time-out runs on from
  // the end of the answer before it.
  if (!kept_) return;
  const int seconds = document_->requestTimeoutSeconds;
  if (seconds <= 0) {
    engine_.timeouts.Clear(timeout_);
    return;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      answerSent_ + std::chrono::seconds(seconds) - platform::EventLoop::Clock::now());
  engine_.timeouts.Set(timeout_, std::max(left, std::chrono::milliseconds(0)));
}

void CRequestSocket::OnReceive(int) {
  switch (stage_) {
    case Stage::kAccepted:
      BeginRequest();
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
  // but never beyond its end nor beyond the room left for all the bodies held. The bytes
  // land in the loop's one buffer and are copied out of it at once: a connection that waits
  // for more holds only what it has kept.
  std::size_t size = kReceiveSize;
  if (reader_.parseState == kParseBody) {
    long long room = engine_.bodies.Room();
    if (room == 0) {
      WaitForRoom();
      return;
    }
    size = static_cast<std::size_t>(std::min<long long>(
        {static_cast<long long>(kBodyReceiveSize), reader_.BodyLeft(*request_), room}));
    size = std::max<std::size_t>(size, 1);
  }
  char* buffer = engine_.ReceiveBuffer(size);
  int received = Receive(buffer, static_cast<int>(size));
  // An error or the peer's end: a dead connection ends through OnClose. The peer's end is told
  // once, though, and a kept connection that heard it while sending ends where reading meets it.
  if (received == 0 && peerEnded_) {
    SetStage(Stage::kEnded);
    Release();
    return;
  }
  if (received <= 0) return;
  // A receive that did not fill its buffer emptied the socket.
  TakeInput(buffer, static_cast<std::size_t>(received), static_cast<std::size_t>(received) < size);
}

bool CRequestSocket::TakeInput(const char* bytes, std::size_t count, bool emptied) {
  reader_.Feed(*request_, bytes, count);
  // A body may pause, but never for longer than the request time-out at a time.
  if (reader_.parseState == kParseBody) ArmTimeout(document_->requestTimeoutSeconds);
  if (reader_.unread() > 0) unreadInput_ = true;
  if (reader_.limitExceeded() != LimitExceeded::kNone) {
    // Past a limit the request is answered at once and nothing more is read; what was kept
    // of its body goes now.
    SetStage(Stage::kComplete);
    unreadInput_ = true;
    request_->DropBody();
    RecordPeerAddress();
    SendError(400);
    document_->AddRequest(request_.get());
    SetStage(Stage::kSending);
    AsyncSelect(platform::FD_WRITE | platform::FD_CLOSE);
    return true;
  }
  if (!reader_.complete()) return false;
  // What came behind the request is the start of the next one, which a kept connection reads
  // after this answer: it is kept only where an answer may keep the connection.
  if (reader_.unread() > 0 && document_->KeepsConnections())
    pipelined_.assign(bytes + count - reader_.unread(), reader_.unread());
  inputKnownEmpty_ = emptied;
  Complete();
  return true;
}

void CRequestSocket::RecordPeerAddress() {
  int port = 0;
  GetPeerName(request_->peerAddress, port);  // left empty when the address is unknown
}

void CRequestSocket::Complete() {
  SetStage(Stage::kComplete);
  // Once a request is complete nothing more is read; only the peer's close is watched.
  bool programStarted = DispatchRequest();
  // A program has taken the body with it; any other answer needs it no more, and it leaves
  // the budget now rather than when the document is done with the record.
  if (request_) request_->DropBody();
  if (programStarted) {
    inputKnownEmpty_ = false;  // the client may send more while its program runs
    SetStage(Stage::kWaitingForProgram);
    AsyncSelect(platform::FD_CLOSE);
    return;
  }
  // A fresh connection can nearly always take the answer at once: it is sent now instead of
  // waiting a turn of the loop for the write notification, and its send time-out is armed
  // only when the answer waits for the client after all (SendPending does that).
  SetStage(Stage::kSending, false);
  DecideKeepAlive();
  if (SendPending()) return;  // ended or started over, and possibly gone
  inputKnownEmpty_ = false;   // the client may send more while it takes the answer
  if (!liveStream_ || response_.pending() > 0) AsyncSelect(platform::FD_WRITE | platform::FD_CLOSE);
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
  if (!request_ || request_->finished) return;
  request_->finished = true;
  document_->OnRequestFinished(request_.get());
}

bool CRequestSocket::SendPending() {
  // The send time-out runs again from each send that the client took something of, and from
  // the start of sending when nothing armed it yet; an answer that leaves whole needs none.
  bool tookSome = false;
  auto wait = [&] {
    if (tookSome || !timeout_.IsSet()) ArmTimeout(document_->sendTimeoutSeconds);
    return false;
  };
  if (response_.pending() > 0) {
    // With nothing of the file left behind the buffer this send may be the answer's last;
    // with some, the header block waits for the file's first bytes to leave with them.
    const bool fileFollows = body_.file() >= 0 && body_.remaining() != 0;
    if (!fileFollows) MarkFinished();
    int sent = Send(response_.data(), response_.pending(), fileFollows);
    if (sent == platform::SOCKET_ERROR) {
      if (GetLastError() == EWOULDBLOCK || GetLastError() == EINTR) return wait();
      EndConnection();
      return true;
    }
    if (request_) request_->bytesSent += sent;
    tookSome = sent > 0;
    response_.Consume(sent);
    if (response_.pending() > 0) return wait();
    // The header block is out: the buffer's room goes while the client takes the rest.
    if (!body_.listing()) response_.Clear();
  }
  if (body_.file() >= 0 && !SendFromFile()) return wait();
  // The next piece of a listing goes out with the next write notification.
  if (body_.listing() && WriteFolderListing()) return wait();
  if (liveStream_) return WaitForLiveReload();
  if (keepAlive_)
    WaitForNextRequest();
  else
    EndConnection();
  return true;
}

void CRequestSocket::DecideKeepAlive() {
  keepAlive_ = false;
  if (!document_->KeepsConnections() || !request_ || !AsksToKeepAlive(*request_)) return;
  // Input left unread that is not the next request (a body past a limit, say) ends the
  // connection, as does an answer whose end the client could tell only by the close: one
  // without a length (a listing, a program's output without one, an error), or one whose
  // length is not what follows it. A HEAD answer gives the length of the body it leaves out.
  if ((unreadInput_ && pipelined_.empty()) || body_.listing()) return;
  static constexpr std::string_view kNames[] = {"Connection", "Content-length"};
  std::optional<std::string_view> values[std::size(kNames)];
  response_.HeaderValues(kNames, values);
  if (values[0]) return;  // a program spoke for the connection
  long long length = 0;
  if (!values[1] || !LengthOf(*values[1], length)) return;
  const long long follows = (body_.file() >= 0 ? body_.remaining() : 0) + response_.HeldBody();
  if (follows != length && !(follows == 0 && platform::SameIgnoringCase(request_->method, "HEAD")))
    return;
  response_.InsertHeader("Connection", "keep-alive");
  keepAlive_ = true;
}

void CRequestSocket::WaitForNextRequest() {
  // The request is finished before its answer's last byte left; the queue holds its own
  // reference, and the next request is a record of its own.
  MarkFinished();
  request_.reset();
  reader_ = RequestReader(RequestLimits{}, &engine_.bodies);
  response_.Clear();
  body_.Reset();
  cgiThread_.reset();  // joined when its notice came
  opened_ = platform::OpenedFile{};
  keepAlive_ = false;
  unreadInput_ = false;
  kept_ = true;
  answerSent_ = platform::EventLoop::Clock::now();
  SetStage(Stage::kAccepted);
  if (pipelined_.empty() && !peerEnded_) {
    // Nothing of the next request yet: the idle time-out runs, or the request time-out where
    // that is sooner.
    int idle = document_->keepAliveTimeoutSeconds;
    const int request = document_->requestTimeoutSeconds;
    if (idle <= 0 || (request > 0 && request < idle)) idle = request;
    ArmTimeout(idle);
    AsyncSelect(platform::FD_READ | platform::FD_CLOSE);
    return;
  }
  // An answer sent at once inside ReadHeldInput comes back here: that loop goes on with the
  // next request, so that a long run of them takes no deeper stack.
  if (!readingHeld_) ReadHeldInput();
}

void CRequestSocket::ReadHeldInput() {
  readingHeld_ = true;
  AddRef();  // an ended connection is still there to leave the loop from
  while (!closed_ && (stage_ == Stage::kAccepted || stage_ == Stage::kReading)) {
    if (!pipelined_.empty()) {
      // The next request came with the last one: it is answered now, in its turn.
      const std::string next = std::exchange(pipelined_, std::string());
      if (stage_ == Stage::kAccepted) BeginRequest();
      if (TakeInput(next.data(), next.size(), false)) continue;
    }
    if (closed_ || !(stage_ == Stage::kAccepted || stage_ == Stage::kReading)) break;
    if (!peerEnded_) {
      // The rest of the request is still to come: the loop tells when.
      AsyncSelect(platform::FD_READ | platform::FD_CLOSE);
      break;
    }
    // After the peer's end the loop tells nothing more of the socket's input: what is left
    // of it is read here, until it runs out, which ends the connection.
    const int pending = PendingInput();
    if (pending < 0 || (stage_ == Stage::kAccepted && pending == 0)) {
      EndConnection();  // the client has said all it will
      break;
    }
    if (reader_.parseState == kParseBody && engine_.bodies.Room() == 0) {
      WaitForRoom();  // ResumeReading comes back here
      break;
    }
    OnReceive(0);
  }
  readingHeld_ = false;
  Release();
}

bool CRequestSocket::SendFromFile() {
  // The file goes from the page cache to the socket in large steps, without a copy of it in
  // the server's memory. One step per write notification keeps the connections taking turns.
  long long want = kFileChunk;
  if (body_.remaining() >= 0) want = std::min(want, body_.remaining());
  // Only an answer longer than one step is paced: a small one costs no system call for it.
  if (want == kFileChunk && !unsentLimited_) {
    unsentLimited_ = SetUnsentLimit(kFileUnsentLimit);
    // Where the kernel refuses the choice the default stays, which sends the same bytes.
    if (PeerIsLoopback()) SetCongestionControl(kLoopbackCongestionControl);
  }
  if (want == body_.remaining()) MarkFinished();  // the last step of what was announced
  long long sent = want > 0 ? SendFile(body_.file(), body_.offset(), want) : 0;
  if (sent == platform::SOCKET_ERROR && (GetLastError() == EINVAL || GetLastError() == ENOSYS)) {
    // A file system that cannot hand pages to a socket: read and send through the buffer,
    // a small piece at a time.
    auto size = static_cast<std::size_t>(std::min<long long>(want, kReadPiece));
    long long n = platform::ReadAt(body_.file(), response_.Room(size), size, body_.offset());
    if (n <= 0) {
      keepAlive_ = false;  // the answer falls short of its length: only the close can end it
      body_.Reset();
      return true;
    }
    body_.Advance(n);
    response_.Commit(static_cast<std::size_t>(n));
    return false;  // sent by the next write notification
  }
  if (sent == platform::SOCKET_ERROR) {
    if (GetLastError() == EWOULDBLOCK || GetLastError() == EINTR) return false;
    keepAlive_ = false;
    body_.Reset();
    return true;  // a failed send ends the connection
  }
  if (sent == 0) {
    if (want > 0) keepAlive_ = false;  // the file is shorter than its announced length
    body_.Reset();                     // the end of the file, or of what "Content-length" announced
    return true;
  }
  body_.Advance(sent);
  if (request_) request_->bytesSent += sent;
  // The last of the range is out: the connection ends now rather than a turn of the loop
  // later, when another sendfile would find nothing left.
  if (body_.remaining() == 0) {
    body_.Reset();
    return true;
  }
  ArmTimeout(document_->sendTimeoutSeconds);
  return false;
}

void CRequestSocket::OnClose(int error) {
  switch (stage_) {
    case Stage::kEnded:
      return;
    case Stage::kSending:
      // The peer's end of sending is no reason to stop: a client that half-closes after its
      // request still gets the whole answer. A reset or an error is, and so is an event
      // stream's browser ending its side: it has gone. The end is told once: a kept
      // connection remembers it, and reads no further than what it holds.
      if (error == 0 && !liveStream_) {
        peerEnded_ = true;
        return;
      }
      break;
    case Stage::kWaitingForProgram:
      // A persistent connection's client that sent further requests before its end wants
      // their answers, and this one's first.
      if (error == 0 && document_->KeepsConnections() &&
          (!pipelined_.empty() || PendingInput() > 0)) {
        peerEnded_ = true;
        return;
      }
      CancelProgram();  // the run ends at once; the program's group is stopped
      break;
    case Stage::kAccepted:
    case Stage::kReading:
      // Requests sent ahead of their answers may still wait in the socket behind the peer's
      // end: a persistent connection reads them, and ends where reading meets the end.
      if (error == 0 && document_->KeepsConnections() && PendingInput() > 0) {
        peerEnded_ = true;
        return;
      }
      break;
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
  CloseSocket(unreadInput_ || (!inputKnownEmpty_ && PendingInput() > 0));
  SetStage(Stage::kEnded);
  Release();
}
