// The CGI environment (RFC 3875, section 4.1): the sorted insertion of entries, the block
// handed to a program, header names turned into variable names, and which names are tokens.

#include "cgi/cgi_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace {

using Entries = std::vector<std::string>;

// One run of Add calls on a new environment, with the whole list expected after the last of them.
struct SortCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> added;  // in the order of the calls
  Entries expected;
};

// Entries compare as whole "NAME=value" strings, by unsigned bytes with letters folded to lower
// case. The direction of the folding matters for the underscore: 0x5F comes before 'x' (0x78) but
// after 'X' (0x58), so folding to upper case would put HTTP_USERX first. The equals sign (0x3D) is
// below both letters and the underscore, which puts A=9 before AB=1 and A=1 before A_=1.
const SortCase kSortCases[] = {
    {"appended when nothing is greater", {{"A", "1"}, {"B", "2"}}, {"A=1", "B=2"}},
    {"inserted before the first greater entry",
     {{"C", "3"}, {"A", "1"}, {"B", "2"}},
     {"A=1", "B=2", "C=3"}},
    {"underscore sorts before a letter",
     {{"HTTP_USERX", "2"}, {"HTTP_USER_AGENT", "1"}},
     {"HTTP_USER_AGENT=1", "HTTP_USERX=2"}},
    {"letters compare without regard to case",
     {{"b", "1"}, {"A", "2"}, {"C", "3"}},
     {"A=2", "b=1", "C=3"}},
    {"equal entries keep the order of their calls",
     {{"x", "1"}, {"X", "1"}, {"x", "1"}},
     {"x=1", "X=1", "x=1"}},
    {"equal entries keep their order behind a greater one",
     {{"B", "1"}, {"x", "1"}, {"X", "1"}, {"A", "1"}},
     {"A=1", "B=1", "x=1", "X=1"}},
    {"the value takes part", {{"Q", "b"}, {"Q", "a"}}, {"Q=a", "Q=b"}},
    {"the equals sign takes part", {{"AB", "1"}, {"A", "9"}}, {"A=9", "AB=1"}},
    {"underscore after the equals sign", {{"A_", "1"}, {"A", "1"}}, {"A=1", "A_=1"}},
    {"bytes above 127 compare unsigned", {{"\xC3\xA9", "1"}, {"Z", "1"}}, {"Z=1", "\xC3\xA9=1"}},
    {"an entry with a NUL byte is left out",
     {{"A", "1"}, {"B", std::string("x\0PATH=/", 8)}, {std::string("C\0D", 3), "2"}},
     {"A=1"}},
};

TEST(CgiEnvironment, AddKeepsEntriesSortedAsTheyAreAdded) {
  for (const SortCase& c : kSortCases) {
    SCOPED_TRACE(c.name);
    CCgiEnvironment environment;
    for (const auto& [name, value] : c.added) environment.Add(name, value);
    EXPECT_EQ(environment.entries(), c.expected);
  }
}

TEST(CgiEnvironment, BlockIsTheEntriesEachEndedByNulThenOneMoreNul) {
  CCgiEnvironment environment;
  environment.Add("SERVER_PORT", "80");
  environment.Add("EMPTY", "");
  // A NUL inside a value would end its entry early in the block, and the bytes after it would read
  // as another entry.
  environment.Add("A", std::string("x\0y", 3));  // not added, so it counts for nothing
  // 2 to start with, plus each entry's length and its NUL.
  EXPECT_EQ(environment.blockSize(), 2 + 15 + 7);
  // The length is given because the literal holds NUL bytes: 7 bytes for EMPTY= and its NUL, 15
  // for SERVER_PORT=80 and its NUL, then the 2 closing ones.
  const std::string expected("EMPTY=\0SERVER_PORT=80\0\0\0", 24);
  std::vector<char> block = environment.BuildBlock();
  EXPECT_EQ(std::string(block.begin(), block.end()), expected);

  std::vector<std::string_view> read = platform::EnvironmentEntries(block);
  EXPECT_EQ(read, (std::vector<std::string_view>{"EMPTY=", "SERVER_PORT=80"}));
}

TEST(CgiEnvironment, EmptyEnvironmentIsTwoNulBytes) {
  std::vector<char> block = CCgiEnvironment().BuildBlock();
  EXPECT_EQ(std::string(block.begin(), block.end()), std::string("\0\0", 2));
  EXPECT_TRUE(platform::EnvironmentEntries(block).empty());
}

// An entry counts only when its NUL is there: of these 7 bytes, A=1 has one and B=2 runs into the
// end, so B=2 is dropped.
TEST(CgiEnvironment, SplittingStopsAtAnUnterminatedTail) {
  const std::string bytes("A=1\0B=2", 7);
  EXPECT_EQ(platform::EnvironmentEntries(std::vector<char>(bytes.begin(), bytes.end())),
            (std::vector<std::string_view>{"A=1"}));
}

// The name is rewritten in place: HTTP_ goes in front, letters become upper case and hyphens
// become underscores, while the dot, the tilde and digits stay. An empty name gives the bare
// prefix.
TEST(CgiEnvironment, HeaderNamesBecomeHttpVariables) {
  const std::pair<const char*, const char*> cases[] = {
      {"user-agent", "HTTP_USER_AGENT"},
      {"accept-language", "HTTP_ACCEPT_LANGUAGE"},
      {"content-type", "HTTP_CONTENT_TYPE"},
      {"x_already_under", "HTTP_X_ALREADY_UNDER"},
      {"-x-", "HTTP__X_"},
      {"x.y~1", "HTTP_X.Y~1"},
      {"", "HTTP_"},
  };
  for (const auto& [header, variable] : cases) {
    SCOPED_TRACE(header);
    std::string name = header;
    MakeCgiHeaderName(name);
    EXPECT_EQ(name, variable);
  }
}

// The NUL case is a std::string with an explicit length, since a plain literal would end after x
// and pass as a token.
TEST(CgiEnvironment, OnlyTokensAreHeaderNamesToPass) {
  const std::pair<std::string, bool> cases[] = {
      {"user-agent", true},
      {"!#$%&'*+-.^_`|~09azAZ", true},
      {"", false},
      {"bad header", false},
      {"bad\theader", false},
      {"x=y", false},
      {"x/y", false},
      {"x(y)", false},
      {"x\"y", false},
      {"x,y", false},
      {std::string("x\0y", 3), false},
      {"caf\xC3\xA9", false},
      {"x\x7f", false},
  };
  for (const auto& [name, token] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(IsHttpToken(name), token);
  }
}

}  // namespace
