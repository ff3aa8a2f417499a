#pragma once

// What a connection sees of the server: the settings it reads, the hand-over of dispatched
// requests and the word that one is finished. The server document gives each connection an
// unchanging copy of its settings taken when the connection is accepted (a kept connection
// reads its later requests by the same copy), so a change applies to the next connection;
// tests can stand in for it.

#include <memory>
#include <string>

class AnswerCache;
class CRequest;
class ContentTypes;

class ServerContext {
 public:
  std::string rootFolder;
  std::string serverName = "localhost";
  int port = 80;
  bool allowListing = true;
  bool showListingIcons = true;
  bool logHits = false;
  // Pages carry the live reload script, file answers are never cached, and the reserved path
  // is answered (http/live_reload.h).
  bool liveReload = false;
  // Bounds of the connections, for this run only; 0 turns one off. The request time-out is
  // the time from the accept to the end of the headers, and the longest pause of a body; the
  // send time-out the longest time a client may take nothing of its answer.
  int requestTimeoutSeconds = 60;
  int sendTimeoutSeconds = 60;
  int cgiMax = 100;  // programs running at once
  // Client sockets open at once, draining ones included, over every loop.
  int maxConnections = 10000;
  // Persistent connections: a request that asks for one and gets an answer of a known length
  // is answered with "Connection: keep-alive", and the connection reads its next request. On
  // when the user chose it (keepAlive, stored) or the command line asked for it for this run
  // (keepAliveForRun). A kept connection that waits longer than the idle time-out for its
  // next request is closed (0: no idle time-out; the request time-out still runs).
  bool keepAlive = false;
  bool keepAliveForRun = false;
  int keepAliveTimeoutSeconds = 5;
  bool KeepsConnections() const { return keepAlive || keepAliveForRun; }
  // Bounds of a CGI program, for this run only; 0 turns one off.
  int cgiTimeoutSeconds = 300;
  unsigned long long cgiOutputLimit = 1ULL << 30;

  // Small files answered from memory (http/answer_cache.h); null when the cache is off. It is
  // used only while live reload is off.
  std::shared_ptr<AnswerCache> answerCache;

  // Takes its own reference on the request, queues it and shows it as a hit.
  virtual void AddRequest(CRequest* request) = 0;
  // Told on the connection's thread when a request it handed over has become finished, so that
  // the one who queued it can look at it again.
  virtual void OnRequestFinished(CRequest* request) { (void)request; }
  // The extension-to-type table, or null when there is none.
  virtual const ContentTypes* GetContentTypes() const { return nullptr; }

 protected:
  ~ServerContext() = default;
};
