// Program runs (RFC 3875). StartCgi starts the program on the loop's thread and the run
// watches it there; the run queues exactly one notice, and the notice, handled once the
// handler that ended the run has returned, relays the output or answers the failure. The
// run holds a reference on its connection until then, so that the notice always finds it,
// also when its client has gone away in the meantime.

#include <chrono>
#include <cstdint>
#include <memory>

#include "cgi/cgi_environment.h"
#include "cgi/cgi_process.h"
#include "http/body_source.h"
#include "http/engine.h"
#include "http/request.h"
#include "http/request_cgi.h"
#include "http/request_socket.h"
#include "http/server_context.h"
#include "platform/ascii.h"
#include "platform/child_run.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "resources/strings.h"

namespace {

bool HoldsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

bool IsBatch(const std::string& path) {
  std::size_t dot = path.rfind('.');
  return dot != std::string::npos &&
         platform::SameIgnoringCase(std::string_view(path).substr(dot + 1), "bat");
}

// The CGI variables (RFC 3875, section 4.1) of the request; false when a value that must be
// passed holds a NUL byte, which no environment can carry.
bool BuildEnvironment(const CRequest& request, const ServerContext& document,
                      std::vector<char>& block) {
  std::vector<std::pair<const char*, std::string>> fixed = {
      {"SERVER_SOFTWARE", resources::LoadString(resources::kServerToken)},
      {"SERVER_NAME", document.serverName},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"SERVER_PROTOCOL", "HTTP/1.0"},
      {"SERVER_PORT", std::to_string(document.port)},
      {"REQUEST_METHOD", request.method},
      {"SCRIPT_NAME", request.url},
      {"QUERY_STRING", request.queryString},
      {"REMOTE_ADDR", request.peerAddress},
  };
  if (request.contentLength > 0) {
    // The number the body was read by, not the header's text: RFC 3875, section 4.1.2, allows
    // digits only, and a program that reads CONTENT_LENGTH bytes must get what it was sent.
    fixed.emplace_back("CONTENT_LENGTH", std::to_string(request.contentLength));
    fixed.emplace_back("CONTENT_TYPE", request.GetHeader("Content-Type"));
  }
  if (!request.pathInfo.empty()) {
    fixed.emplace_back("PATH_INFO", request.pathInfo);
    fixed.emplace_back("PATH_TRANSLATED", request.pathTranslated);
  }
  CCgiEnvironment environment;
  for (const auto& [name, value] : fixed) {
    if (HoldsNul(value)) return false;
    environment.Add(name, value);
  }
  for (const auto& [name, value] : request.headers) {
    // "Proxy" would become HTTP_PROXY, which many programs take as the proxy for their own
    // outgoing requests. A name with "_" would pass for the "-" it becomes, so that
    // "X_Forwarded_For" could stand in for a header a proxy in front vouches for, and two
    // headers could give one variable twice. A name that is no token, or a value with a NUL,
    // is not passed either.
    if (name == "proxy" || name.find('_') != std::string::npos || !IsHttpToken(name) ||
        HoldsNul(value))
      continue;
    std::string variable = name;
    MakeCgiHeaderName(variable);
    environment.Add(variable, value);
  }
  block = environment.BuildBlock();
  return true;
}

}  // namespace

bool CRequestSocket::StartCgi() {
  const CRequest& request = *request_;
  if (request.runKind == kRunLibrary) {
    SendError(501);
    return false;
  }
  // A hidden program is as unreachable as a hidden file: it is never run.
  if (request.fileAttributes & platform::FILE_ATTRIBUTE_HIDDEN) {
    SendError(403);
    return false;
  }
  bool folder = request.fileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY;
  CgiCommand command;
  command.programPath = request.filePath;
  command.runByShell = !folder && IsBatch(request.filePath);
  command.workingFolder = ProgramFolder(request.filePath);
  std::string decodedQuery = UrlDecode(request.queryString, true);
  // A NUL cannot be part of an argument, and no program would see what follows it.
  if (HoldsNul(decodedQuery) || !BuildEnvironment(request, *document_, command.environment)) {
    SendError(400);
    return false;
  }
  command.arguments = SplitCgiArguments(decodedQuery);
  platform::ProcessSpec spec;
  if (!MakeProcessSpec(std::move(command), spec)) {
    SendError(500);  // a batch file that cannot be read cannot be started
    return false;
  }
  // Past the bound of programs running at once none is started; the client may try again.
  // The place is taken in the same step as the count is looked at, so that the loops
  // starting programs together cannot pass the bound between them.
  if (!engine_.TakeProgramSlot(document_->cgiMax)) {
    SendError(503);
    return false;
  }
  platform::UniqueFd output(platform::CreatePrivateTempFile("CGI"));
  if (!output.valid()) {
    engine_.EndRun();
    SendError(500);
    return false;
  }
  const int outputFd = output.get();
  body_.SetFile(std::move(output), 0, -1);

  auto run = std::make_unique<CgiThread>(engine_.loop, engine_.timeouts, engine_.reaper);
  // The request needs its body no more: the run takes it rather than a copy, with its share
  // of the budget, which goes as soon as the program has it.
  std::string body;
  run->child.KeepWithBody(request_->TakeBody(body));
  // The notice goes to the loop that owns this connection, and is handled by its engine. The
  // run ends on that loop's thread, so the notice need not wake the loop: it runs when the
  // handler that saw the end (the program's exit, the time-out, the client's going away) has
  // returned, and never from within Start itself, before the run has been kept below.
  platform::EventLoop* loop = &engine_.loop;
  std::weak_ptr<Engine*> engine = engine_.self();
  const std::uint64_t id = engine_.AddRun(*this);
  run->child.SetLimits(
      {std::chrono::seconds(document_->cgiTimeoutSeconds), document_->cgiOutputLimit});
  bool started = run->child.Start(std::move(spec), std::move(body), outputFd,
                                  [loop, engine, id](platform::ChildOutcome outcome) {
                                    loop->RunAfterCurrent([engine, id, outcome] {
                                      if (auto alive = engine.lock())
                                        (*alive)->OnCgiDone({id, outcome});
                                    });
                                  });
  if (!started) {
    engine_.TakeRun(id);
    engine_.EndRun();
    body_.Reset();
    SendError(500);
    return false;
  }
  AddRef();  // dropped when the notice has been handled
  cgiThread_ = std::move(run);
  return true;
}

void CRequestSocket::OnProgramNotice(const CgiDoneMessage& message) {
  // The notice is the run's last act. The program's group goes to the reaper, which counts
  // it while something of it runs, before the run's own place is given back: the bound is
  // never passed in between.
  cgiThread_->child.Join();
  engine_.EndRun();
  switch (message.outcome) {
    case platform::ChildOutcome::kDone:
      OnCgiDone();
      break;
    case platform::ChildOutcome::kTimedOut:
      OnCgiFailed(504);
      break;
    case platform::ChildOutcome::kOutputTooLarge:
      OnCgiFailed(502);
      break;
    case platform::ChildOutcome::kFailed:
    case platform::ChildOutcome::kCancelled:
      OnCgiFailed(500);
      break;
  }
  Release();  // the run's reference: the object may be gone now
}

void CRequestSocket::OnCgiDone() {
  if (stage_ != ConnectionStage::kWaitingForProgram) {
    body_.Reset();  // the client went away while the program ran: its output is dropped
    return;
  }
  SetStage(ConnectionStage::kSending);
  // The output is read at its own offsets: a program that left a child behind may still
  // share, and move, the descriptor's position. What is sent is what the program wrote
  // before it ended; knowing its size ends the answer with its last byte. An output read
  // whole with its header block has its end known already (none of the file is left to send).
  body_.Restart(0);
  StartFileResponse();
  if (body_.file() >= 0 && body_.remaining() < 0) {
    const long long size = platform::FileSize(body_.file());
    if (size >= body_.offset()) body_.SetRemaining(size - body_.offset());
  }
  // Exactly "HEAD": a method accepted in another letter case gets the body as well.
  if (request_->method == "HEAD") body_.Reset();
  // An output sent from memory needs its file no more. It is closed after the answer has
  // gone, and after the close of a connection that ends with it: freeing the file's inode
  // takes as long as closing the socket, and the client need not wait for it.
  BodySource sentFromMemory;
  if (body_.file() >= 0 && body_.remaining() == 0) {
    sentFromMemory = std::move(body_);
    body_.Reset();
  }
  DecideKeepAlive();
  // The client has been waiting and its socket can nearly always take the answer at once:
  // send it now instead of waiting a turn of the loop for the write notification. The
  // caller holds a reference, so an ended connection is still there to return from.
  if (SendPending()) return;
  AsyncSelect(platform::FD_WRITE | platform::FD_CLOSE);
}

void CRequestSocket::OnCgiFailed(int status) {
  body_.Reset();
  if (stage_ != ConnectionStage::kWaitingForProgram) return;
  SetStage(ConnectionStage::kSending);
  SendError(status);
  if (SendPending()) return;  // as for a program's output
  AsyncSelect(platform::FD_WRITE | platform::FD_CLOSE);
}

void CRequestSocket::CancelProgram() {
  if (cgiThread_) cgiThread_->child.Cancel();
}
