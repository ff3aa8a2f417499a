#pragma once

// One client connection. It reads exactly one request, hands it to dispatch, sends the
// answer that dispatch and the response writers put into its buffer, streams a file behind
// it when there is one, and then shuts the connection down and destroys itself. Its life is
// counted: the connection's own reference is the first, and a running CGI program holds
// another until its completion notice has been handled.
//
//   reading (parseState 0, 1, 2) -> complete (4) -> dispatch -> sending -> ended
//                                                            \-> waiting for CGI -> sending

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/folder_listing.h"
#include "http/request_reader.h"
#include "platform/async_socket.h"

class CRequest;
class ServerContext;
class CgiThread;
struct CgiDoneMessage;
namespace platform {
enum class ChildOutcome;
}

class CRequestSocket : public platform::CAsyncSocket {
 public:
  explicit CRequestSocket(ServerContext* document);

  virtual int AddRef();
  virtual int Release();

  void OnReceive(int error) override;
  void OnSend(int error) override;
  void OnClose(int error) override;

  // Dispatch and URL resolution.
  bool DispatchRequest();
  void ResolveUrl();
  bool MakeFullPath(std::string& path) const;
  static std::string SplitLastComponent(std::string& path);
  bool TryDefaultFiles(int listId, bool appendQueryMark);
  bool CheckExecutable();
  bool MatchExtension(std::string_view extension, int listId, int kind);

  // The response builder: everything is composed in ioBuffer before sending starts.
  void AppendOutput(std::string_view text);
  void AppendOutputResource(int id);
  void WriteStatusLine(const std::string& statusText);
  void StartResponse(int code);
  void SendError(int code);
  void AddHeader(std::string_view name, std::string_view value);
  void AddNumberHeader(std::string_view name, long long number);
  void MakeAbsoluteUrl(std::string& path) const;

  // File responses, listings and content types.
  bool StartFileResponse();
  void StartBody();
  bool RelayCgiHeaders();
  void AddContentTypeHeader();
  void WriteFolderListing();

  // CGI.
  bool StartCgi();
  void OnCgiDone();

  // Connections that exist now, and the end of all of them at shutdown.
  static int LiveCount();
  static void CloseAll();

  CRequest* request = nullptr;
  std::vector<char> ioBuffer;
  int pendingBytes = 0;
  RequestReader reader;  // parseState and lineBuffer live here
  int file = -1;         // descriptor of the file streamed behind the buffer
  int refCount = 1;
  bool closed = false;
  ServerContext* document;
  CgiThread* cgiThread = nullptr;  // the CGI worker and its cancel event

 protected:
  ~CRequestSocket() override;

 private:
  void EndConnection();
  void RecordPeerAddress();
  void Complete();
  // CGI runs (request_cgi.cpp).
  static void OnCgiDoneMessage(const CgiDoneMessage& message);
  void OnCgiFailed();
  void CancelCgi();
  void EndCgi();
  friend void ShutdownCgi();
  bool SendFromFile();
  // Sends what it can; true when the connection has ended (the object may be gone).
  bool SendPending();
  void CloseFile();

  bool dispatched_ = false;
  bool waitingForCgi_ = false;
  bool unreadInput_ = false;
  // The part of `file` still to be sent: never more than "Content-length" announced.
  long long fileOffset_ = 0;
  long long fileRemaining_ = -1;  // -1: to the end of the file
  // The page of a listed folder, from the moment the folder has been read.
  std::unique_ptr<CFolderListing> listing_;
};

class CListenSocket : public platform::CAsyncSocket {
 public:
  explicit CListenSocket(ServerContext* doc) : document(doc) {}
  void OnAccept(int error) override;

  ServerContext* document;
};
