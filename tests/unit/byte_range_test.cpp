// Byte ranges of a file (RFC 9110, section 14): the "Range" text read against a file's size,
// and the whole decision with repeated lines and "If-Range".

#include "http/byte_range.h"

#include <gtest/gtest.h>

#include <string>

#include "http/request.h"

namespace {

using Kind = ByteRange::Kind;

constexpr long long k4GiB = 4LL * 1024 * 1024 * 1024;
const ByteRange kWhole{};
const ByteRange kUnsatisfiable{Kind::kUnsatisfiable};

ByteRange Part(long long first, long long last) { return {Kind::kPart, first, last}; }

struct ParseCase {
  const char* name;
  const char* value;
  long long size;
  ByteRange expected;
};

const ParseCase kParseCases[] = {
    {"first and last", "bytes=0-499", 10000, Part(0, 499)},
    {"one byte", "bytes=5-5", 10, Part(5, 5)},
    {"from a position to the end", "bytes=9500-", 10000, Part(9500, 9999)},
    {"the last bytes", "bytes=-500", 10000, Part(9500, 9999)},
    {"last position past the end is cut", "bytes=5-100", 10, Part(5, 9)},
    {"last position far past the end", "bytes=0-99999999999999999", 10, Part(0, 9)},
    {"suffix longer than the file is all of it", "bytes=-100", 10, Part(0, 9)},
    {"suffix as long as the file", "bytes=-10", 10, Part(0, 9)},
    {"the one byte of a file of one", "bytes=0-0", 1, Part(0, 0)},
    {"suffix of a file of one", "bytes=-1", 1, Part(0, 0)},
    {"last byte of a file past 4 GiB", "bytes=4294967300-", k4GiB + 5, Part(k4GiB + 4, k4GiB + 4)},
    {"range across the 4 GiB mark", "bytes=4294967295-4294967296", k4GiB + 5,
     Part(k4GiB - 1, k4GiB)},
    {"unit in capitals", "BYTES=1-2", 10, Part(1, 2)},
    {"blanks around the value and the range", " bytes= 1-2 \t", 10, Part(1, 2)},
    {"empty list elements count for nothing", "bytes=,1-2,", 10, Part(1, 2)},
    {"leading zeros", "bytes=007-008", 10, Part(7, 8)},

    {"first position at the size", "bytes=10-", 10, kUnsatisfiable},
    {"first position past the size", "bytes=20-30", 10, kUnsatisfiable},
    {"empty suffix", "bytes=-0", 10, kUnsatisfiable},
    {"range of an empty file", "bytes=0-", 0, kUnsatisfiable},
    {"first and last of an empty file", "bytes=0-0", 0, kUnsatisfiable},
    {"suffix of an empty file", "bytes=-5", 0, kUnsatisfiable},

    {"last before first", "bytes=5-4", 10, kWhole},
    {"last before first, both past the end", "bytes=50-40", 10, kWhole},
    {"first position overflows", "bytes=99999999999999999999-", 10, kWhole},
    {"suffix overflows", "bytes=-99999999999999999999", 10, kWhole},
    {"two ranges", "bytes=0-1,3-4", 10, kWhole},
    {"two ranges with blanks", "bytes=0-1, 3-4", 10, kWhole},
    {"two unsatisfiable ranges", "bytes=20-,30-", 10, kWhole},
    {"another unit", "items=0-1", 10, kWhole},
    {"a unit that begins like bytes", "bytesx=0-1", 10, kWhole},
    {"no equals sign", "bytes 0-1", 10, kWhole},
    {"no dash", "bytes=5", 10, kWhole},
    {"only a dash", "bytes=-", 10, kWhole},
    {"nothing after the equals sign", "bytes=", 10, kWhole},
    {"a sign before the number", "bytes=+1-2", 10, kWhole},
    {"negative last position", "bytes=1--2", 10, kWhole},
    {"blank inside the range", "bytes=1 -2", 10, kWhole},
    {"letters after the number", "bytes=1-2x", 10, kWhole},
    {"empty value", "", 10, kWhole},
};

TEST(ByteRange, ReadsOneRangeAgainstTheSize) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(std::string(c.name) + ": \"" + c.value + "\", size " + std::to_string(c.size));
    ByteRange got = ParseByteRange(c.value, c.size);
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.expected.kind));
    if (c.expected.kind == Kind::kPart) {
      EXPECT_EQ(got.first, c.expected.first);
      EXPECT_EQ(got.last, c.expected.last);
      EXPECT_EQ(got.length(), c.expected.last - c.expected.first + 1);
    }
  }
}

constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

struct DecideCase {
  const char* name;
  RangeFields fields;
  const char* lastModified;
  ByteRange expected;
};

TEST(ByteRange, DecidesWithRepeatedLinesAndIfRange) {
  const DecideCase cases[] = {
      {"no Range", {}, kDate, kWhole},
      {"no Range but an If-Range", {.ifRange = kDate}, kDate, kWhole},
      {"one Range line", {.range = "bytes=2-3", .rangeLines = 1}, kDate, Part(2, 3)},
      {"two Range lines", {.range = "bytes=2-3", .rangeLines = 2}, kDate, kWhole},
      {"If-Range equal to the date",
       {.range = "bytes=2-3", .rangeLines = 1, .ifRange = kDate},
       kDate,
       Part(2, 3)},
      {"If-Range with trailing blanks",
       {.range = "bytes=2-3", .rangeLines = 1, .ifRange = "Sun, 06 Nov 1994 08:49:37 GMT  "},
       kDate,
       Part(2, 3)},
      {"If-Range one second off",
       {.range = "bytes=2-3", .rangeLines = 1, .ifRange = "Sun, 06 Nov 1994 08:49:36 GMT"},
       kDate,
       kWhole},
      {"If-Range the same time in another form",
       {.range = "bytes=2-3", .rangeLines = 1, .ifRange = "Sunday, 06-Nov-94 08:49:37 GMT"},
       kDate,
       kWhole},
      {"If-Range holding an entity tag",
       {.range = "bytes=2-3", .rangeLines = 1, .ifRange = "\"abc\""},
       kDate,
       kWhole},
      {"empty If-Range", {.range = "bytes=2-3", .rangeLines = 1, .ifRange = ""}, kDate, kWhole},
      {"empty If-Range, file without a date",
       {.range = "bytes=2-3", .rangeLines = 1, .ifRange = ""},
       "",
       kWhole},
      {"unsatisfiable after a matching If-Range",
       {.range = "bytes=50-", .rangeLines = 1, .ifRange = kDate},
       kDate,
       kUnsatisfiable},
      {"unsatisfiable after another If-Range",
       {.range = "bytes=50-", .rangeLines = 1, .ifRange = "yesterday"},
       kDate,
       kWhole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecideByteRange(c.fields, 10, c.lastModified), c.expected);
  }
}

TEST(ByteRange, OnlyAGetOfTheRequestAsksForAPart) {
  struct Case {
    const char* method;
    ByteRange expected;
  } cases[] = {{"GET", Part(1, 2)}, {"get", Part(1, 2)}, {"HEAD", kWhole}, {"POST", kWhole}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    CRequest* request = new CRequest;
    request->method = c.method;
    request->headers["range"] = "bytes=1-2";
    request->rangeLines = 1;
    EXPECT_EQ(ByteRangeOfRequest(*request, 10, kDate), c.expected);
    request->Release();
  }
}

TEST(ByteRange, ContentRangeNamesThePartOrOnlyTheSize) {
  EXPECT_EQ(ContentRangeValue(Part(0, 499), 1234), "bytes 0-499/1234");
  EXPECT_EQ(ContentRangeValue(Part(k4GiB, k4GiB + 4), k4GiB + 5),
            "bytes 4294967296-4294967300/4294967301");
  EXPECT_EQ(ContentRangeValue(kUnsatisfiable, 10), "bytes */10");
  EXPECT_EQ(ContentRangeValue(kUnsatisfiable, 0), "bytes */0");
}

}  // namespace
