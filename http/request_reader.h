#pragma once

// Assembles one request from received bytes: line by line through the request line and the
// headers, then the body of "Content-Length" bytes. It is resumable: the record it builds is
// the same however the bytes are split into receives.

#include <cstddef>
#include <string>
#include <string_view>

class BodyBudget;
class CRequest;

enum ParseState : int {
  kParseRequestLine = 0,
  kParseHeaders = 1,
  kParseBody = 2,
  kParseComplete = 4,
};

// Bounds on what one client may make the server hold.
struct RequestLimits {
  std::size_t maxLine = 8 * 1024;          // one line
  std::size_t maxHead = 64 * 1024;         // the request line and headers together
  long long maxBody = 64LL * 1024 * 1024;  // the body
};

enum class LimitExceeded { kNone, kLine, kHead, kBody };

class RequestReader {
 public:
  // The body bytes received are counted against `bodies`, the budget of all bodies held at
  // once, when given. The caller asks the budget for room before it receives them.
  explicit RequestReader(RequestLimits limits = {}, BodyBudget* bodies = nullptr)
      : limits_(limits), bodies_(bodies) {}

  // Feeds received bytes into `request`. Stops at completion or at a limit; `unread` then
  // counts the bytes of this call that were not taken.
  void Feed(CRequest& request, const char* bytes, std::size_t count);

  bool complete() const { return parseState == kParseComplete; }
  // Body bytes still to come; 0 before the body or once it is whole.
  long long BodyLeft(const CRequest& request) const;
  LimitExceeded limitExceeded() const { return limit_; }
  std::size_t unread() const { return unread_; }

  // Moves bytes into `line` until a line feed completes it; CR bytes are dropped wherever
  // they stand. The position is read and advanced. True when a line was completed.
  static bool ExtractLine(std::string& line, const char* bytes, std::size_t count,
                          std::size_t& position);

  // Parses lineBuffer by parseState: the request line in state 0, a header line in state 1.
  // Afterwards lineBuffer is empty and parseState is 1.
  void ProcessLine(CRequest& request);
  // The same for a line given apart from lineBuffer (which may be a view of it).
  void ProcessLine(CRequest& request, std::string_view line);
  // True when the request has a non-empty "Content-Length"; its value goes to contentLength.
  bool ReadContentLength(CRequest& request);
  // Adds bytes from the position on to the body; completes the request when enough arrived.
  void AppendBody(CRequest& request, const char* bytes, std::size_t count, std::size_t position);

  int parseState = kParseRequestLine;
  std::string lineBuffer;

 private:
  RequestLimits limits_;
  BodyBudget* bodies_;
  std::size_t headBytes_ = 0;
  std::size_t unread_ = 0;
  LimitExceeded limit_ = LimitExceeded::kNone;
};

// The leading decimal integer of a text: white space skipped, an optional sign, then digits;
// what follows is ignored; no digits give 0. Saturates instead of overflowing.
long long LeadingNumber(const std::string& text);
