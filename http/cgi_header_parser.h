#pragma once

// The header block at the start of a CGI program's output (RFC 3875, section 6.3), parsed from
// bytes fed in any pieces: the status the answer takes, the header lines passed on, and where
// the body starts. It holds its own line, apart from the request reader's.

#include <cstddef>
#include <string>

class CgiHeaderParser {
 public:
  // A header block that grows past this without its blank line is refused. The test is made
  // after each piece, so that a block is judged the same however its pieces are cut.
  static constexpr std::size_t kMaxBlock = 64 * 1024;

  enum class State {
    kHeaders,   // the blank line has not come yet
    kComplete,  // the blank line came: the body starts at bodyOffset()
    kTooLong,   // past kMaxBlock without a blank line
  };

  // Feeds the next piece of the output; nothing more is taken once the state is not kHeaders.
  void Feed(const char* bytes, std::size_t count);
  // The output has ended. A last line without its line end is a line of the header block like
  // the others: a program that prints "hello" and no newline has that line passed on.
  void Finish();

  State state() const { return state_; }
  // A "Status" value, the text of status 302 for "Location" (the later of the two wins), or
  // empty for the usual 200.
  const std::string& statusText() const { return statusText_; }
  // True when the status the answer would take comes from a "Status" value that is not three
  // digits with an optional reason of printable characters (RFC 3875, section 6.3.3): such
  // output earns "502 Bad Gateway", since the value would stand in the status line.
  bool statusMalformed() const { return statusMalformed_; }
  // The lines to pass on as they came, each ended by CR LF.
  const std::string& headers() const { return headers_; }
  // The bytes before the body: the header block with its blank line. Meaningful in kComplete.
  std::size_t bodyOffset() const { return bodyOffset_; }

 private:
  void TakeLine();

  State state_ = State::kHeaders;
  std::string line_;
  std::string statusText_;
  bool statusMalformed_ = false;
  std::string headers_;
  std::size_t fed_ = 0;
  std::size_t bodyOffset_ = 0;
};
