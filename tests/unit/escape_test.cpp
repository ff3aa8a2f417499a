// What EscapeControlBytes lets through to a terminal, a log line or a header, and what it
// writes as "%XX".

#include "http/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct EscapeCase {
  const char* name;
  // A std::string, so that a case may hold a NUL byte: the C0 case passes its length of 11, and
  // the z behind \0 still belongs to the input.
  std::string in;
  std::string out;
};

TEST(EscapeControlBytes, EscapesControlsAndBrokenUtf8ByteByByte) {
  // Literals are split after \x9B because a hex escape takes in every hex digit that follows:
  // "\x9b2J" would start with \x9b2. A broken sequence must give up only its own bytes, so E2 82
  // C3 84 becomes %E2%82 and the whole character C3 84 stays. C2 80 is valid UTF-8, yet as a
  // control it is still written as %C2%80.
  const EscapeCase cases[] = {
      {"plain ASCII and percent stay", "/a b%41?x=1~", "/a b%41?x=1~"},
      {"C0 controls and DEL", std::string("a\r\n\t\x1b[2J\x7f\0z", 11), "a%0D%0A%09%1B[2J%7F%00z"},
      {"two-, three- and four-byte characters stay",
       "\xC3\x84 \xE2\x82\xAC \xD0\x96 \xF0\x9F\x98\x80",
       "\xC3\x84 \xE2\x82\xAC \xD0\x96 \xF0\x9F\x98\x80"},
      {"the last code point stays", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"C1 controls, valid UTF-8",
       "\xC2\x80\xC2\x9B"
       "31m\xC2\x9F\xC2\xA0",
       "%C2%80%C2%9B31m%C2%9F\xC2\xA0"},
      {"bidirectional controls", "\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9",
       "%E2%80%AA%E2%80%AE%E2%81%A6%E2%81%A9"},
      {"neighbours of the bidirectional controls stay", "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xAA",
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xAA"},
      {"stray continuation byte (a raw CSI)",
       "x\x9b"
       "2J",
       "x%9B2J"},
      {"overlong forms", "\xC0\xAF\xC1\xBF\xE0\x80\xAF\xF0\x80\x80\xAF",
       "%C0%AF%C1%BF%E0%80%AF%F0%80%80%AF"},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF", "%ED%A0%80%ED%BF%BF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80\xF5\x80\x80\x80\xFF", "%F4%90%80%80%F5%80%80%80%FF"},
      {"truncated at the end", "a\xE2\x82", "a%E2%82"},
      {"truncated before a valid character", "\xE2\x82\xC3\x84", "%E2%82\xC3\x84"},
      {"truncated before a control", "\xC3\n", "%C3%0A"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeControlBytes(c.in), c.out);
  }
}

}  // namespace
