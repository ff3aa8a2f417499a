// The CGI header block parser (RFC 3875, section 6.3): the status, the lines passed on and
// the body's offset, the same at every split of the program's output into pieces.

#include "http/cgi_header_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "resources/strings.h"

namespace {

using State = CgiHeaderParser::State;

// Each output is fed as two pieces, cut at every position from 0 to its full size, so one piece
// may be empty and a cut may fall between CR and LF or inside a name. The second piece is fed even
// when the first already completed the block, and must then change nothing.
TEST(CgiHeaderParser, SameBlockAtEverySplitOfTheOutput) {
  // The status expected for a Location line is the program's own string resource, so the test
  // follows a change of its wording.
  const std::string found = resources::LoadString(302);
  struct {
    const char* name;
    std::string output;
    State state;
    std::string status;
    // Lines passed on end in CRLF whatever ended them in the output, and Status lines are taken
    // out.
    std::string headers;
    std::size_t bodyOffset;
  } cases[] = {
      {"plain block", "Content-type: text/html\r\n\r\n<p>", State::kComplete, "",
       "Content-type: text/html\r\n", 27},
      {"LF alone, Status taken out", "Status: 404 Gone\nX: y\n\nbody", State::kComplete, "404 Gone",
       "X: y\r\n", 23},
      {"Location makes a redirect", "Location: /x\r\n\r\n", State::kComplete, found,
       "Location: /x\r\n", 16},
      {"the later of Status and Location wins", "Status: 201 Made\nLocation: /x\n\n",
       State::kComplete, found, "Location: /x\r\n", 31},
      {"Status after Location", "Location: /x\nStatus: 200 OK\n\n", State::kComplete, "200 OK",
       "Location: /x\r\n", 29},
      {"names and values trimmed, any case", " sTaTuS :  500 Oops \t\n\n", State::kComplete,
       "500 Oops", "", 23},
      {"a line without colon passes", "just text\n\n", State::kComplete, "", "just text\r\n", 11},
      {"CR inside a line dropped", "X: a\rb\n\nz", State::kComplete, "", "X: ab\r\n", 8},
      {"blank first line", "\r\nbody", State::kComplete, "", "", 2},
      {"no blank line: the last line kept", "X: y\nunterminated", State::kHeaders, "",
       "X: y\r\nunterminated\r\n", 0},
      {"a word and no line end", "hello", State::kHeaders, "", "hello\r\n", 0},
      {"a last Status line without line end", "X: y\r\nStatus: 404 Gone", State::kHeaders,
       "404 Gone", "X: y\r\n", 0},
      {"a lone CR at the end is no line", "X: y\n\r", State::kHeaders, "", "X: y\r\n", 0},
      {"empty output", "", State::kHeaders, "", "", 0},
  };
  for (const auto& c : cases) {
    for (std::size_t split = 0; split <= c.output.size(); ++split) {
      SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(split));
      CgiHeaderParser parser;
      parser.Feed(c.output.data(), split);
      parser.Feed(c.output.data() + split, c.output.size() - split);
      // Finish takes in a last line that has no line end. It does not complete the block: the
      // state stays kHeaders.
      parser.Finish();
      EXPECT_EQ(parser.state(), c.state);
      EXPECT_FALSE(parser.statusMalformed());
      EXPECT_EQ(parser.statusText(), c.status);
      EXPECT_EQ(parser.headers(), c.headers);
      // Without a blank line there is no body, so the 0 in those rows is only a filler.
      if (c.state == State::kComplete) {
        EXPECT_EQ(parser.bodyOffset(), c.bodyOffset);
      }
    }
  }
}

// RFC 3875, 6.3.3: three digits, then optionally a blank and a reason of printable ASCII.
TEST(CgiHeaderParser, StatusValuesThatCannotStandInAStatusLineAreMalformed) {
  const struct {
    const char* output;
    bool malformed;
  } cases[] = {
      {"Status: 404 Not Found\n\n", false},
      {"Status: 204\n\n", false},
      {"Status: 200 OK (with ~ and \"marks\")\n\n", false},
      {"Status: garbage\n\n", true},
      {"Status:\n\n", true},
      {"Status: 20\n\n", true},
      {"Status: 2000\n\n", true},
      {"Status: 200OK\n\n", true},
      {"Status: 2x0 OK\n\n", true},
      {"Status: 200\tOK\n\n", true},
      {"Status: 200 \x1b[2J\n\n", true},
      {"Status: 200 caf\xc3\xa9\n\n", true},
      {"Status: 200 a\x7f\n\n", true},
      {"Status: garbage", true},  // a last line without its line end counts too
      // The status taken is the later of Status and Location.
      {"Status: garbage\nLocation: /x\n\n", false},
      {"Location: /x\nStatus: garbage\n\n", true},
      {"Status: garbage\nStatus: 200 OK\n\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    CgiHeaderParser parser;
    parser.Feed(c.output, std::char_traits<char>::length(c.output));
    // Needed for the row without a line end, whose Status line is not known to be over until the
    // output is.
    parser.Finish();
    EXPECT_EQ(parser.statusMalformed(), c.malformed);
  }
}

// The limit applies to the header block alone. The two halves build one block that ends just below
// it and one that passes it with no blank line yet.
TEST(CgiHeaderParser, BlockPastItsLimitWithoutBlankLineIsRefused) {
  const std::string line = "X-Filler: " + std::string(100, 'f') + "\n";
  auto feedInKiB = [](CgiHeaderParser& parser, const std::string& output) {
    // Feeding stops as soon as the parser leaves kHeaders, so most of the long body, and whatever
    // follows a refusal, is never handed over.
    for (std::size_t at = 0; at < output.size() && parser.state() == State::kHeaders; at += 1024)
      parser.Feed(output.data() + at, std::min<std::size_t>(1024, output.size() - at));
  };
  // The loop leaves under shorter than kMaxBlock - 1, so with its blank line the block is still
  // below kMaxBlock.
  std::string under;
  while (under.size() + line.size() < CgiHeaderParser::kMaxBlock - 1) under += line;
  CgiHeaderParser fits;
  feedInKiB(fits, under + "\n" + std::string(200000, 'b'));  // a long body is no matter
  EXPECT_EQ(fits.state(), State::kComplete);
  EXPECT_EQ(fits.bodyOffset(), under.size() + 1);

  // Judged after each piece: the blank line must not come in the piece that passes the limit.
  std::string over;
  while (over.size() <= CgiHeaderParser::kMaxBlock + 2048) over += line;
  // The first piece to pass the limit ends at most 1024 bytes beyond it, while over runs more than
  // 2048 beyond, so that piece cannot hold the blank line.
  CgiHeaderParser refused;
  feedInKiB(refused, over + "\n");
  EXPECT_EQ(refused.state(), State::kTooLong);
}

}  // namespace
