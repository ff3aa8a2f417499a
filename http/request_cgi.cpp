// Program runs (RFC 3875). StartCgi takes copies of everything the program needs on the
// loop's thread and hands them to a worker thread; the worker posts exactly one notice, and
// the notice, handled on the loop's thread, relays the output or answers the failure. The
// run holds a reference on its connection until then, so that the notice always finds it,
// also when its client has gone away in the meantime.

#include "http/request_cgi.h"

#include <chrono>
#include <cstdint>
#include <memory>

#include "cgi/cgi_environment.h"
#include "cgi/cgi_process.h"
#include "http/engine.h"
#include "http/request.h"
#include "http/request_socket.h"
#include "http/server_context.h"
#include "platform/ascii.h"
#include "platform/child_run.h"
#include "platform/event_loop.h"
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
  if (request->runKind == kRunLibrary) {
    SendError(501);
    return false;
  }
  // A hidden program is as unreachable as a hidden file: it is never run.
  if (request->fileAttributes & platform::FILE_ATTRIBUTE_HIDDEN) {
    SendError(403);
    return false;
  }
  // Past the bound of programs running at once none is started; the client may try again.
  if (document->cgiMax > 0 && engine_.ProgramCount() >= document->cgiMax) {
    SendError(503);
    return false;
  }
  bool folder = request->fileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY;
  CgiCommand command;
  command.programPath = request->filePath;
  command.runByShell = !folder && IsBatch(request->filePath);
  command.workingFolder = ProgramFolder(request->filePath);
  std::string decodedQuery = UrlDecode(request->queryString, true);
  // A NUL cannot be part of an argument, and no program would see what follows it.
  if (HoldsNul(decodedQuery) || !BuildEnvironment(*request, *document, command.environment)) {
    SendError(400);
    return false;
  }
  command.arguments = SplitCgiArguments(decodedQuery);
  platform::ProcessSpec spec;
  if (!MakeProcessSpec(std::move(command), spec)) {
    SendError(500);  // a batch file that cannot be read cannot be started
    return false;
  }

  int output = platform::CreatePrivateTempFile("CGI");
  if (output < 0) {
    SendError(500);
    return false;
  }
  file = output;
  fileOffset_ = 0;
  fileRemaining_ = -1;

  const std::uint64_t id = engine_.nextRunId++;
  auto run = std::make_unique<CgiThread>(id, *engine_.workers, engine_.reaper);
  // The request needs its body no more: the worker takes it rather than a copy.
  std::string body = request->contentLength > 0 ? std::move(request->body) : std::string();
  // The notice goes to the loop that owns this connection, and is handled by its engine.
  platform::EventLoop* loop = &engine_.loop;
  std::weak_ptr<Engine*> engine = engine_.self;
  run->worker.SetLimits(
      {std::chrono::seconds(document->cgiTimeoutSeconds), document->cgiOutputLimit});
  bool started = run->worker.Start(std::move(spec), std::move(body), file,
                                   [loop, engine, id](platform::ChildOutcome outcome) {
                                     loop->Post([engine, id, outcome] {
                                       if (auto alive = engine.lock())
                                         OnCgiDoneMessage(**alive, {id, outcome});
                                     });
                                   });
  if (!started) {
    CloseFile();
    SendError(500);
    return false;
  }
  AddRef();  // dropped when the notice has been handled
  engine_.waitingRuns[id] = this;
  ++*engine_.programs;
  cgiThread = std::move(run);
  return true;
}

void CRequestSocket::OnCgiDoneMessage(Engine& engine, const CgiDoneMessage& message) {
  auto it = engine.waitingRuns.find(message.runId);
  if (it == engine.waitingRuns.end()) return;
  CRequestSocket* connection = it->second;
  engine.waitingRuns.erase(it);
  --*engine.programs;
  // The notice is the worker's last act, so this wait is short.
  connection->cgiThread->worker.Join();
  switch (message.outcome) {
    case platform::ChildOutcome::kDone:
      connection->OnCgiDone();
      break;
    case platform::ChildOutcome::kTimedOut:
      connection->OnCgiFailed(504);
      break;
    case platform::ChildOutcome::kOutputTooLarge:
      connection->OnCgiFailed(502);
      break;
    case platform::ChildOutcome::kFailed:
    case platform::ChildOutcome::kCancelled:
      connection->OnCgiFailed(500);
      break;
  }
  connection->Release();
}

void CRequestSocket::OnCgiDone() {
  if (stage_ != ConnectionStage::kWaitingForProgram) {
    CloseFile();  // the client went away while the program ran: its output is dropped
    return;
  }
  SetStage(ConnectionStage::kSending);
  // The output is read at its own offsets: a program that left a child behind may still
  // share, and move, the descriptor's position.
  fileOffset_ = 0;
  fileRemaining_ = -1;
  StartFileResponse();
  // Exactly "HEAD": a method accepted in another letter case gets the body as well.
  if (request->method == "HEAD")
    CloseFile();
  else
    StartBody();
  // The client has been waiting and its socket can nearly always take the answer at once:
  // send it now instead of waiting a turn of the loop for the write notification. The
  // caller holds a reference, so an ended connection is still there to return from.
  if (SendPending()) return;
  AsyncSelect(platform::FD_WRITE | platform::FD_CLOSE);
}

void CRequestSocket::OnCgiFailed(int status) {
  CloseFile();
  if (stage_ != ConnectionStage::kWaitingForProgram) return;
  SetStage(ConnectionStage::kSending);
  SendError(status);
  if (SendPending()) return;  // as for a program's output
  AsyncSelect(platform::FD_WRITE | platform::FD_CLOSE);
}

void CRequestSocket::CancelCgi() {
  if (cgiThread) cgiThread->worker.Cancel();
}

void CRequestSocket::EndCgi() {
  cgiThread.reset();  // cancels and joins a worker still running
}

void ShutdownCgi(Engine& engine) {
  for (const auto& [id, connection] : engine.waitingRuns) connection->CancelCgi();
  while (!engine.waitingRuns.empty())
    CRequestSocket::OnCgiDoneMessage(
        engine, {engine.waitingRuns.begin()->first, platform::ChildOutcome::kCancelled});
}
