#pragma once

// The record of one HTTP request and of what became of it. It is shared by reference
// counting between the connection that reads and answers it and the server document that
// shows and logs it; both live on the loop's thread, so the count needs no lock.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "http/body_budget.h"
#include "platform/clock.h"

enum RunKind : int {
  kRunNone = 0,     // serve as a file, listing or default-document redirect
  kRunQuery = 1,    // asks for a program run: a "?" in the URL, or POST
  kRunProgram = 2,  // the target is a program: "bat" or "exe"
  kRunLibrary = 4,  // the target is an extension library: "dll"
};

class CRequest {
 public:
  CRequest();
  CRequest(const CRequest&) = delete;
  CRequest& operator=(const CRequest&) = delete;

  int AddRef() { return ++refCount; }
  int Release();

  // The value stored for the lower-cased name; empty when there is none.
  std::string GetHeader(std::string_view name) const;

  // Counts a body of that size against what all requests may hold together; false when it
  // would pass the budget's limit. The reservation lasts as long as the record, and the budget
  // must outlive it.
  bool ReserveBody(long long size, BodyBudget& budget);

  std::string pathTranslated;
  std::string pathInfo;
  std::string peerAddress;
  std::string method;
  std::string url;
  std::string version;
  std::map<std::string, std::string> headers;  // keys in lower case
  std::string body;
  long long contentLength = 0;
  std::string filePath;
  std::uint32_t fileAttributes = 0;
  int runKind = kRunNone;
  std::string queryString;
  int status = 0;
  bool finished = false;
  long long bytesSent = 0;
  platform::TimeValue startTime;
  int refCount = 1;

 private:
  ~CRequest();
  BodyBudget* budget_ = nullptr;
  long long bodyReservation_ = 0;
};

// Percent decoding of a URL part. With plusToSpace every "+" becomes a blank first.
// "%%" gives one "%"; "%" with two hexadecimal digits gives that byte; any other "%" stays.
std::string UrlDecode(std::string_view text, bool plusToSpace);
