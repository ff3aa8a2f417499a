// The request parser: request line, header lines, body and limits (RFC 1945, sections 5
// and 7), replayed at every split of the input into receives.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/request.h"
#include "http/request_reader.h"

namespace {

struct Parsed {
  std::string method, url, version, query, body;
  std::map<std::string, std::string, std::less<>> headers;
  long long contentLength = 0;
  int runKind = 0;
  int parseState = 0;
  LimitExceeded limit = LimitExceeded::kNone;
  int rangeLines = 0;

  bool operator==(const Parsed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Parsed& p) {
  os << "{method='" << p.method << "' url='" << p.url << "' version='" << p.version << "' query='"
     << p.query << "' body='" << p.body << "' len=" << p.contentLength << " runKind=" << p.runKind
     << " state=" << p.parseState << " rangeLines=" << p.rangeLines << " headers={";
  for (auto& [k, v] : p.headers) os << "'" << k << "':'" << v << "' ";
  return os << "}}";
}

// Feeds the pieces one receive each, as a connection does, stopping once complete.
Parsed Parse(const std::vector<std::string>& pieces, RequestLimits limits = {}) {
  CRequest* request = new CRequest;
  RequestReader reader(limits);
  for (const std::string& piece : pieces) {
    reader.Feed(*request, piece.data(), piece.size());
    if (reader.complete() || reader.limitExceeded() != LimitExceeded::kNone) break;
  }
  Parsed p{request->method,   request->url,           request->version,       request->queryString,
           request->body,     request->headers,       request->contentLength, request->runKind,
           reader.parseState, reader.limitExceeded(), request->rangeLines};
  request->Release();
  return p;
}

// Puts a receive boundary at every place at once, also between CR and LF and inside an escape such
// as %41.
std::vector<std::string> OneBytePerReceive(const std::string& input) {
  std::vector<std::string> bytes;
  for (char ch : input) bytes.emplace_back(1, ch);
  return bytes;
}

struct Case {
  const char* name;
  std::string input;
  Parsed expected;
};

std::vector<Case> Cases() {
  return {
      {"plain GET",
       "GET /a/b.html HTTP/1.0\r\n\r\n",
       {"GET", "/a/b.html", "HTTP/1.0", "", "", {}, 0, 0, 4}},
      {"two words keep the method's case",
       "get /x\r\n\r\n",
       {"get", "/x", "", "", "", {}, 0, 0, 4}},
      {"runs of blanks between words",
       "GET  /x   HTTP/1.0\r\n\r\n",
       {"GET", "/x", "HTTP/1.0", "", "", {}, 0, 0, 4}},
      {"a blank inside the URL starts the version",
       "GET /a b HTTP/1.0\r\n\r\n",
       {"GET", "/a", "b HTTP/1.0", "", "", {}, 0, 0, 4}},
      {"query kept raw",
       "GET /cgi/p.exe?a+b%41 HTTP/1.0\r\n\r\n",
       {"GET", "/cgi/p.exe", "HTTP/1.0", "a+b%41", "", {}, 0, 1, 4}},
      {"empty query still asks for a run",
       "GET /x?\r\n\r\n",
       {"GET", "/x", "", "", "", {}, 0, 1, 4}},
      {"escaped question mark is path",
       "GET /a%3Fb HTTP/1.0\r\n\r\n",
       {"GET", "/a?b", "HTTP/1.0", "", "", {}, 0, 0, 4}},
      {"line without a blank is ignored",
       "GARBAGE\r\nHost: x\r\n\r\n",
       {"", "", "", "", "", {{"host", "x"}}, 0, 0, 4}},
      {"blank first line ends the request",
       "\r\nGET / HTTP/1.0\r\n\r\n",
       {"", "", "", "", "", {}, 0, 0, 4}},
      {"LF alone ends lines, CR dropped anywhere",
       "GET /x\r HT\rTP/1.0\nAc\rcept: a\n\n",
       {"GET", "/x", "HTTP/1.0", "", "", {{"accept", "a"}}, 0, 0, 4}},
      {"header names lower case, values without leading blanks",
       "GET / HTTP/1.0\r\nAccept: text/html\r\nACCEPT-LANGUAGE:   de  \r\n\r\n",
       {"GET",
        "/",
        "HTTP/1.0",
        "",
        "",
        {{"accept", "text/html"}, {"accept-language", "de  "}},
        0,
        0,
        4}},
      {"name is not trimmed",
       "GET / HTTP/1.0\r\nX-A : 1\r\n\r\n",
       {"GET", "/", "HTTP/1.0", "", "", {{"x-a ", "1"}}, 0, 0, 4}},
      {"header without colon ignored, last repeat wins",
       "GET / HTTP/1.0\r\nnonsense\r\nReferer: a\r\nReferer: b\r\n\r\n",
       {"GET", "/", "HTTP/1.0", "", "", {{"referer", "b"}}, 0, 0, 4}},
      {"Range lines counted in any case, the last value kept",
       "GET / HTTP/1.0\r\nRange: bytes=0-1\r\nrange: bytes=2-3\r\nRange : x\r\n\r\n",
       {"GET",
        "/",
        "HTTP/1.0",
        "",
        "",
        {{"range", "bytes=2-3"}, {"range ", "x"}},
        0,
        0,
        4,
        LimitExceeded::kNone,
        2}},
      {"body of Content-Length bytes, the rest dropped",
       "POST /p.exe HTTP/1.0\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
       {"POST", "/p.exe", "HTTP/1.0", "", "hello", {{"content-length", "5"}}, 5, 0, 4}},
      {"Content-Length 0 completes at the blank line",
       "POST / HTTP/1.0\r\nContent-length: 0\r\n\r\nignored",
       {"POST", "/", "HTTP/1.0", "", "", {{"content-length", "0"}}, 0, 0, 4}},
      {"Content-Length read as its leading number",
       "POST / HTTP/1.0\r\nContent-Length:  +3xyz\r\n\r\nabcdef",
       {"POST", "/", "HTTP/1.0", "", "abc", {{"content-length", "+3xyz"}}, 3, 0, 4}},
      {"negative Content-Length counts as reached",
       "POST / HTTP/1.0\r\nContent-Length: -2\r\n\r\nab",
       {"POST", "/", "HTTP/1.0", "", "", {{"content-length", "-2"}}, -2, 0, 4}},
      {"empty Content-Length is no body",
       "GET / HTTP/1.0\r\nContent-Length:\r\n\r\nab",
       {"GET", "/", "HTTP/1.0", "", "", {{"content-length", ""}}, 0, 0, 4}},
      {"incomplete head stays in headers",
       "GET / HTTP/1.0\r\nHost: x\r\n",
       {"GET", "/", "HTTP/1.0", "", "", {{"host", "x"}}, 0, 0, 1}},
      {"incomplete body stays in body",
       "POST / HTTP/1.0\r\nContent-Length: 9\r\n\r\nabc",
       {"POST", "/", "HTTP/1.0", "", "abc", {{"content-length", "9"}}, 9, 0, 2}},
  };
}

TEST(RequestParser, SameRecordForEverySplitOfTheInput) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse({c.input}), c.expected) << "in one piece";
    // Both pieces are non-empty: the 11 bytes of the empty query case give 10 cuts. The ASSERT in
    // the loop ends the test at the first bad cut, so one fault is not reported again for each
    // later cut.
    for (std::size_t split = 1; split < c.input.size(); ++split) {
      SCOPED_TRACE("split at " + std::to_string(split));
      ASSERT_EQ(Parse({c.input.substr(0, split), c.input.substr(split)}), c.expected);
    }
    EXPECT_EQ(Parse(OneBytePerReceive(c.input)), c.expected) << "one byte per receive";
  }
}

// Decoding is a single pass: in /%2541 the %25 gives % and the 41 after it is left alone, so the
// path is /%41 and not /A. A % without two hex digits stays, except that %% gives one %. A plus in
// the path stays a plus.
TEST(RequestParser, UrlPathIsPercentDecodedAfterTheQuerySplit) {
  struct {
    const char* url;
    const char* path;
  } cases[] = {
      {"/a%20b", "/a b"},  {"/a%2fb", "/a/b"}, {"/a%2Fb", "/a/b"},
      {"/100%%", "/100%"}, {"/a+b", "/a+b"},   {"/%2541", "/%41"},
      {"/x%", "/x%"},      {"/x%4", "/x%4"},   {"/x%zz", "/x%zz"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Parse({std::string("GET ") + c.url + " HTTP/1.0\r\n\r\n"}).url, c.path);
  }
}

TEST(UrlDecode, DecodesEscapesAndOptionallyPlus) {
  struct {
    const char* text;
    bool plus;
    // A std::string with a length, since the NUL expected for %00 would be lost in a plain
    // literal.
    std::string decoded;
  } cases[] = {
      {"a+b%21", true, "a b!"},
      {"a+b%21", false, "a+b!"},
      {"%%41", false, "%41"},
      {"%41%42", false, "AB"},
      {"%e2%82%ac", false, "\xe2\x82\xac"},
      {"%00", false, std::string(1, '\0')},
      {"%", false, "%"},
      {"%g1", false, "%g1"},
      {"%+1", true, "% 1"},
      {"", false, ""},
  };
  // In %%41 the pair %% is taken first; keeping the first % and then decoding %41 would give %A.
  // In %+1 the % stays because +1 is not two hex digits, and the plus still becomes a blank.
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UrlDecode(c.text, c.plus), c.decoded);
  }
}

TEST(RequestParser, StopsAtEachLimit) {
  RequestLimits limits;
  limits.maxLine = 32;
  limits.maxHead = 64;
  limits.maxBody = 10;
  const std::string head = "POST / HTTP/1.0\r\n";
  // At the line limit, 5 bytes of "GET /", 18 letters and 9 bytes of " HTTP/1.0" make exactly 32,
  // line end not counted. The short headers add up with their line ends: 17 + 8 * 6 = 65, over 64,
  // though each line is short. The line without an end shows that length is checked before an LF
  // arrives. 9999999999999 does not fit in 32 bits, so a narrowed number could slip under the
  // limit.
  struct {
    const char* name;
    std::string input;
    LimitExceeded limit;
  } cases[] = {
      {"one line too long", "GET /" + std::string(40, 'a') + " HTTP/1.0\r\n\r\n",
       LimitExceeded::kLine},
      {"a line that never ends", "GET /" + std::string(40, 'a'), LimitExceeded::kLine},
      {"a line at the limit", "GET /" + std::string(18, 'a') + " HTTP/1.0\r\n\r\n",
       LimitExceeded::kNone},
      {"many short headers",
       head + "A: 1\r\nA: 1\r\nA: 1\r\nA: 1\r\nA: 1\r\nA: 1\r\nA: 1\r\nA: 1\r\n\r\n",
       LimitExceeded::kHead},
      {"body over the limit refused at the blank line", head + "Content-Length: 11\r\n\r\n",
       LimitExceeded::kBody},
      {"body at the limit accepted", head + "Content-Length: 10\r\n\r\n0123456789",
       LimitExceeded::kNone},
      {"huge Content-Length does not overflow", head + "Content-Length: 9999999999999\r\n\r\n",
       LimitExceeded::kBody},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse({c.input}, limits).limit, c.limit);
    // The counts have to carry over from one receive to the next for this to hit the same limit.
    EXPECT_EQ(Parse(OneBytePerReceive(c.input), limits).limit, c.limit) << "one byte per receive";
  }
}

TEST(RequestParser, BodiesCountWhatWasReceivedNotWhatWasAnnounced) {
  BodyBudget budget(100);
  const std::string head = "POST /p.exe HTTP/1.0\r\nContent-Length: 60\r\n\r\n";
  // The reader ends with this lambda, yet its bytes stay counted afterwards: the share of the
  // budget is tied to the request and lasts until its Release.
  auto start = [&](CRequest* request, const std::string& body) {
    RequestReader reader(RequestLimits{}, &budget);
    std::string input = head + body;
    reader.Feed(*request, input.data(), input.size());
    return reader.limitExceeded();
  };
  CRequest* first = new CRequest;
  CRequest* second = new CRequest;
  // Two announcements of 60 bytes fit in 100 together: announcing costs nothing.
  EXPECT_EQ(start(first, "0123456789"), LimitExceeded::kNone);
  EXPECT_EQ(start(second, ""), LimitExceeded::kNone);
  // Only the 10 bytes that arrived for first are held, although 120 were announced in all.
  EXPECT_EQ(budget.held(), 10);
  EXPECT_EQ(budget.Room(), 90);
  int resumed = 0;
  // Set after both feeds, so resumed counts nothing but the releases. The listener refers to
  // resumed, which must therefore outlive its last call.
  budget.SetRoomListener([&] { ++resumed; });
  first->Release();  // its body goes, and so does its share
  EXPECT_EQ(budget.held(), 0);
  EXPECT_EQ(resumed, 1);
  second->Release();  // held nothing: nobody is told
  EXPECT_EQ(resumed, 1);
}

TEST(RequestParser, CountsUnreadBytesAfterTheRequest) {
  CRequest* request = new CRequest;
  RequestReader reader;
  std::string input = "GET / HTTP/1.0\r\n\r\nextra";
  reader.Feed(*request, input.data(), input.size());
  EXPECT_TRUE(reader.complete());
  // unread() speaks of the last Feed alone: 5 for "extra", then 4 for "more", not 9 together.
  EXPECT_EQ(reader.unread(), 5u);
  reader.Feed(*request, "more", 4);  // a complete request takes nothing more
  EXPECT_EQ(reader.unread(), 4u);
  // Without a Content-Length the request ended at the blank line, so neither surplus may turn up
  // as its body.
  EXPECT_TRUE(request->body.empty());
  request->Release();
}

}  // namespace
