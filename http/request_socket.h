#pragma once

// One client connection. It reads a request, hands it to dispatch, sends the answer that
// dispatch and the response writers put into its buffer, streams a file behind it when there
// is one, and then shuts the connection down and destroys itself, or, when the answer keeps the
// connection (keep-alive, opt-in), waits for the next request from the start. Its life is
// counted: the connection's own reference is the first, and a running CGI program holds
// another until its completion notice has been handled.
//
//   accepted -> reading (parseState 0, 1, 2) -> complete (4) -> sending -> ended
//      ^                                                   \-> waiting for its program
//      |                                                              -> sending
//      \------------------------------------------- sending, kept -/
// and from every stage straight to ended when the client goes away.
//
// Two time-outs bound how long a client may hold a connection without doing its part: the
// request time-out runs from the accept (on a kept connection: from the end of the answer
// before) to the end of the headers, and then again from each receive of the body to the next;
// the send time-out runs from the start of sending, and again from each send that the client
// took something of. When one runs out the connection is cut without an answer. A kept
// connection that has received nothing of its next request is also closed after the idle
// time-out. A program's run has no time-out here.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/body_source.h"
#include "http/engine_connection.h"
#include "http/folder_listing.h"
#include "http/live_reload.h"
#include "http/ref.h"
#include "http/request.h"
#include "http/request_reader.h"
#include "http/response_builder.h"
#include "platform/async_socket.h"
#include "platform/deadline_list.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

class Engine;
class ServerContext;
class CgiThread;
struct CgiDoneMessage;
struct CachedAnswer;

// Where a connection stands. Each stage is left only for the next one in the table of
// CanAdvance (request_socket.cpp); any other change is a programming error.
enum class ConnectionStage {
  kAccepted,           // no byte of the request read yet (the first, or the next when kept)
  kReading,            // the request line, headers and body come in (parseState 0, 1, 2)
  kComplete,           // the request is whole (parseState 4) and is being dispatched
  kWaitingForProgram,  // a CGI program runs; only the client's going away is watched
  kSending,            // the answer goes out, then the file behind it
  kEnded,              // `closed`: the connection's own reference is dropped
};

class CRequestSocket : public platform::CAsyncSocket,
                       public EngineConnection,
                       public LiveReloadStream {
 public:
  CRequestSocket(ServerContext* document, Engine& engine);

  virtual int AddRef();
  virtual int Release();

  void OnReceive(int error) override;
  void OnSend(int error) override;
  void OnClose(int error) override;

  void ResumeReading() override;
  // An event stream of live reload (live_reload_socket.cpp): text for it to send, and its end
  // when live reload is turned off.
  void PushLiveReload(std::string_view text) override;
  void EndLiveReload() override;

  // For a test of the relay alone: a fresh request whose program wrote `output`; the header
  // block is relayed into the answer. True when a body follows it.
  bool RelayProgramOutput(platform::UniqueFd output);
  const ResponseBuilder& answer() const { return response_; }
  bool bodyFromFile() const { return body_.file() >= 0; }

 protected:
  ~CRequestSocket() override;

 private:
  friend class CListenSocket;  // the accept: the settings copy, the slot, the request time-out

  // Moves to the next stage; in a debug build an illegal move stops the program. Sending arms
  // the send time-out, unless the caller sends at once and leaves that to SendPending.
  void SetStage(ConnectionStage next, bool armSendTimeout = true);
  void EndConnection();
  void EndAtShutdown() override {
    if (!closed_) EndConnection();
  }
  // Marks the request finished and tells the document, once.
  void MarkFinished();
  // Runs the connection's time-out for that many seconds from now; 0 or less: none.
  void ArmTimeout(int seconds);
  void OnTimeout();
  // Stops reading a body until the budget of all bodies held has room again.
  void WaitForRoom();
  void RecordPeerAddress();
  // A new request record; on a kept connection its time-out runs from the answer before.
  void BeginRequest();
  // Feeds received bytes to the request; `emptied` when the receive emptied the socket. True
  // when the bytes completed the request or ended the connection (the object may be gone).
  bool TakeInput(const char* bytes, std::size_t count, bool emptied);
  void Complete();
  // Once the answer is composed: whether the connection reads another request after it, and
  // if so the answer says "Connection: keep-alive".
  void DecideKeepAlive();
  // The kept answer is out: the connection starts over with the next request, from the bytes
  // already received of it or from the socket.
  void WaitForNextRequest();
  // Answers the requests whose bytes the connection already holds or that wait in the socket
  // behind the peer's end, one after another, until one needs the loop.
  void ReadHeldInput();

  // Dispatch, and URL resolution through the steps of url_resolution.h: the request's
  // target fields are written, and a refusal or a folder's redirect is answered.
  bool DispatchRequest();
  void ResolveUrl();
  bool TryDefaultFiles(int listId, bool appendQueryMark);

  // The response builder: everything is composed in `response_` before sending starts.
  void AppendOutput(std::string_view text) { response_.Append(text); }
  void WriteStatusLine(std::string_view statusText) { response_.WriteStatusLine(statusText); }
  void StartResponse(int code);
  void SendError(int code);
  void AddHeader(std::string_view name, std::string_view value) {
    response_.AddHeader(name, value);
  }
  void AddNumberHeader(std::string_view name, long long number) {
    response_.AddNumberHeader(name, number);
  }
  void MakeAbsoluteUrl(std::string& path) const;

  // File responses, listings and content types (file_response.cpp).
  bool StartFileResponse();
  // A GET or HEAD of a small file or a folder's page answered from the cache of answers;
  // false when it holds nothing for the URL.
  bool AnswerFromCache(bool head);
  // The file being answered is kept in the cache, when it may be, with its type.
  void FillCache(const platform::OpenedFile& opened, const std::optional<std::string>& type);
  // The folder's listing, from a page composed whole and kept in the cache when it may be,
  // else composed as the client takes it; false when the folder cannot be read.
  bool StartListing();
  // The header block of a listing's answer, on a socket with a small send buffer.
  void StartListingAnswer();
  // The answer to a file's GET or HEAD without live reload, once its size and time are known:
  // 304, 416, 206 or 200, from the cached answer when there is one, else from the open file.
  bool StartPlainFileAnswer(long long size, platform::TimeValue modified,
                            const std::optional<std::string>& type, const CachedAnswer* cached,
                            platform::OpenedFile* opened, bool withBody);
  bool RelayCgiHeaders();
  // The file's type as the content types give it, and its header. A cached answer's type was
  // looked up when it was kept.
  std::optional<std::string> ContentTypeOfFile() const;
  void AddContentTypeHeader() { AddContentTypeHeader(ContentTypeOfFile()); }
  void AddContentTypeHeader(const std::optional<std::string>& type);
  // Puts the next piece of the listing behind what is pending; false, and the listing is
  // dropped, once its page is complete.
  bool WriteFolderListing();

  // CGI runs (cgi_response.cpp).
  bool StartCgi();
  void OnProgramNotice(const CgiDoneMessage& message) override;
  void OnCgiDone();
  void OnCgiFailed(int status);
  void CancelProgram() override;

  // Live reload (live_reload_socket.cpp). The reserved path's answers, which are no hits:
  // true when the URL was one of them and is answered. A page answered whole with the
  // script put in: true when the file was such a page.
  bool AnswerLiveReloadPath();
  bool StartPageWithScript(const platform::OpenedFile& opened);
  bool IsHtmlFile() const;
  // An event stream has sent all it holds; false, for SendPending.
  bool WaitForLiveReload();

  // Sends what it can; true when the connection has ended (the object may be gone).
  bool SendPending();
  bool SendFromFile();
  // The socket closes, and its place among the open ones is given back (or handed to the
  // drainer with the descriptor).
  void CloseSocket(bool draining);

  Engine& engine_;
  ServerContext* document_;
  // The owner of `document_` when the listener gave the connection a settings copy of its
  // own; released after the destructor's last word to it.
  std::shared_ptr<ServerContext> context_;
  Ref<CRequest> request_;
  RequestReader reader_;                  // parseState and lineBuffer live here
  ResponseBuilder response_;              // the answer, and the send buffer behind it
  BodySource body_;                       // what the body comes from behind the send buffer
  std::unique_ptr<CgiThread> cgiThread_;  // the program's run, while there is one
  int refCount_ = 1;
  bool closed_ = false;
  // The accept reserved a place among the open sockets; given back when the socket closes.
  bool holdsSlot_ = false;
  ConnectionStage stage_ = ConnectionStage::kAccepted;
  // Input left unread chooses how the connection ends, in any stage: by draining, since a
  // plain close would send a reset.
  bool unreadInput_ = false;
  // The last receive emptied the socket, and the connection has not waited in the loop since:
  // its end needs no question about what is pending.
  bool inputKnownEmpty_ = false;
  // The socket's unsent bytes are limited, and a loopback client's congestion control
  // chosen, for a long file answer (set once per connection).
  bool unsentLimited_ = false;
  platform::Deadline timeout_;
  // Keep-alive: this answer keeps the connection; it kept one before, when the previous
  // answer was sent; the peer has ended its sending meanwhile; the bytes of the next request
  // that came with this one (pipelined), copied out of the loop's buffer.
  bool keepAlive_ = false;
  bool kept_ = false;
  platform::EventLoop::Clock::time_point answerSent_{};
  bool peerEnded_ = false;
  std::string pipelined_;
  bool readingHeld_ = false;  // inside ReadHeldInput
  // The file URL resolution opened for serving, until the file response takes it.
  platform::OpenedFile opened_;
  // The request's URL may be answered from the cache of answers, and its file kept there.
  bool cacheable_ = false;
  // An event stream of live reload: it sends for as long as the browser listens, with no send
  // time-out, and ends when the browser goes or the server stops.
  bool liveStream_ = false;
};

class CListenSocket : public platform::CAsyncSocket {
 public:
  // The listener accepts for `engine`, which holds it back at the limit of open sockets.
  CListenSocket(ServerContext* doc, Engine& engine);
  ~CListenSocket() override;
  void OnAccept(int error) override;
  // Takes up to `most` of the connections waiting in the socket's backlog, so that closing
  // the socket then cuts none that the system had already accepted. The number taken.
  int AcceptBacklog(int most);

  ServerContext* document;
  // When set, each accepted connection reads the settings this gives at its accept instead of
  // `document`, and keeps them for its life.
  std::function<std::shared_ptr<ServerContext>()> contexts;

 private:
  bool AcceptOne(const std::shared_ptr<ServerContext>& settings);
  Engine& engine_;
};
