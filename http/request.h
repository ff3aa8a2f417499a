#pragma once

// The record of one HTTP request and of what became of it. It is shared by reference
// counting between the connection that reads and answers it and the server document that
// shows and logs it. With several loops they live on different threads: the count and the
// finished flag are atomic, and the flag is set (release) only once the connection has written
// everything the log line reads, so the document may read the record once it sees it (acquire).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http/body_budget.h"
#include "platform/clock.h"

enum RunKind : int {
  kRunNone = 0,     // serve as a file, listing or default-document redirect
  kRunQuery = 1,    // asks for a program run: a "?" in the URL, or POST
  kRunProgram = 2,  // the target is a program: "bat" or "exe"
  kRunLibrary = 4,  // the target is an extension library: "dll"
};

class CRequest;

// Where the request records made on one loop go back to be freed. A record's last reference
// mostly goes on the document's thread, once its log line is written; freed there, its memory
// would go back to the loop's malloc arena from another thread, which takes that arena's lock
// while the loop allocates from it, and the two then wait for each other. A record given back
// is freed by the loop that made it, at its next request or idle step, so that only the loop
// touches its arena. Records are pushed with one compare-and-swap onto a stack linked through
// them and taken whole, as the request queue's mailbox does.
class RecordHome {
 public:
  // The home of the records made on this thread; the one reference is the loop's, which
  // Close gives up.
  static RecordHome* Open();
  RecordHome(const RecordHome&) = delete;
  RecordHome& operator=(const RecordHome&) = delete;

  // Every record made for the home holds a reference on it until it is freed, so that the home
  // outlives its records wherever their last reference goes.
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();

  // The records are made on the calling thread from now on: an I/O loop's thread calls this
  // before it makes any.
  void MoveToThisThread() { thread_ = std::this_thread::get_id(); }
  // Any thread: the record's last reference has gone. It is freed at once on the home's own
  // thread and once the home is closed, else kept for its loop.
  void Return(CRequest* record);
  // On the home's thread: frees the records given back since the last time.
  void FreeReturned();
  // On the home's thread, when its loop ends: frees what was given back and gives up the
  // loop's reference. Records given back later are freed where their last reference goes.
  void Close();

 private:
  RecordHome() = default;
  ~RecordHome() = default;
  // Marks the stack of a closed home: nothing is pushed onto it any more.
  static CRequest* Closed() { return reinterpret_cast<CRequest*>(&closedMark_); }
  static void FreeAll(CRequest* top);

  static char closedMark_;
  std::atomic<int> refs_ = 1;
  std::atomic<CRequest*> returned_ = nullptr;
  // Written before any record of the home is made, read wherever one is given back.
  std::thread::id thread_ = std::this_thread::get_id();
};

class CRequest {
 public:
  CRequest() : CRequest(nullptr) {}
  // A record that goes back to `home` to be freed, when one is given.
  explicit CRequest(RecordHome* home);
  CRequest(const CRequest&) = delete;
  CRequest& operator=(const CRequest&) = delete;

  int AddRef() { return refCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  int Release();

  // A new record (one reference), not finished, with the fields a hit is made of (the URL,
  // the referer, the file and its attributes, the kind of run, the status and the start
  // time) as they stand: what a view is shown of a request that its connection, on another
  // thread, goes on answering. It goes back to this record's home.
  CRequest* CopyForView() const;

  // The value stored for the lower-cased name; empty when there is none.
  std::string GetHeader(std::string_view name) const;
  // The value stored for a name given in lower case, without a copy; null when there is none.
  const std::string* FindHeader(std::string_view lowerName) const;

  // Counts received body bytes against what all requests may hold together. They count until
  // the body leaves the record (TakeBody, DropBody) or the record goes; the budget must
  // outlive both.
  void HoldBody(long long size, BodyBudget& budget);
  // Moves the body out. Its bytes count on as long as the token returned lives: whoever now
  // holds the body keeps the token with it and lets it go with the bytes.
  std::shared_ptr<void> TakeBody(std::string& out);
  // The body is not needed: its memory and its share of the budget go now.
  void DropBody();

  // While it waits in the request queue's mailbox: the request handed over before it, and
  // the record its views are to be shown, a reference held on each.
  CRequest* handedBelow = nullptr;
  CRequest* handedShown = nullptr;

  std::string pathTranslated;
  std::string pathInfo;
  std::string peerAddress;
  std::string method;
  std::string url;
  std::string version;
  // Keys in lower case; found by any text, without making a string of it.
  std::map<std::string, std::string, std::less<>> headers;
  // The map keeps the last of repeated lines; several "Range" lines ask for several ranges,
  // which a file answer must tell from one.
  int rangeLines = 0;
  std::string body;
  long long contentLength = 0;
  std::string filePath;
  std::uint32_t fileAttributes = 0;
  int runKind = kRunNone;
  std::string queryString;
  int status = 0;
  std::atomic<bool> finished = false;
  long long bytesSent = 0;
  platform::TimeValue startTime;
  std::atomic<int> refCount = 1;

 private:
  friend class RecordHome;
  ~CRequest();
  RecordHome* home_ = nullptr;
  CRequest* returnedBelow_ = nullptr;  // on the home's stack of records given back
  BodyBudget* budget_ = nullptr;
  long long bodyHeld_ = 0;
};

// Percent decoding of a URL part. With plusToSpace every "+" becomes a blank first.
// "%%" gives one "%"; "%" with two hexadecimal digits gives that byte; any other "%" stays.
std::string UrlDecode(std::string_view text, bool plusToSpace);
