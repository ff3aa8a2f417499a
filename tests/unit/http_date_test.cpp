// HTTP dates: the RFC 1123 form written, the three forms of RFC 1945, section 3.3, read.
// Expected time values were worked out independently (Python's calendar.timegm).

#include "http/http_date.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

namespace {

constexpr platform::TimeValue kSun06Nov1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// Negative, so no accepted date can equal it: the parser refuses times before 1970. If it is still
// there afterward, the parser did not write its output.
constexpr platform::TimeValue kUntouched = -12345;

struct ParseCase {
  const char* name;
  std::string text;
  bool accepted;
  // Refused rows hold 0 as filler, which is not compared.
  platform::TimeValue expected;  // only when accepted
};

// Days, hours and months out of range carry over, while minutes and seconds above 59 are refused.
// Month 13 of 1994 is January 1995, so 6 Xyz lands 61 days after 6 November. Hour 25 adds 17 hours
// to hour 8. Day "6 " counts as 44, and 44 November is 14 December, 38 days on. Seconds "3 " count
// as 14, 23 less than the 37 of the first row. The range check applies to the result after
// carrying, so 1 Xyz 9999 is refused.
const ParseCase kParseCases[] = {
    {"rfc1123", "Sun, 06 Nov 1994 08:49:37 GMT", true, kSun06Nov1994},
    {"rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", true, kSun06Nov1994},
    {"asctime", "Sun Nov  6 08:49:37 1994", true, kSun06Nov1994},
    {"weekday and zone ignored", "Xyz, 06 Nov 1994 08:49:37 PST", true, kSun06Nov1994},
    {"trailing parameters ignored", "Sat, 29 Oct 1994 19:43:31 GMT; length=343", true, 783459811},
    {"month name in capitals", "Sun, 06 NOV 1994 08:49:37 GMT", true, kSun06Nov1994},
    {"unknown month counts as 13", "Sun, 06 Xyz 1994 08:49:37 GMT", true, 789382177},
    {"two-digit year 50 is 2050", "Saturday, 01-Jan-50 00:00:00 GMT", true, 2524608000},
    {"two-digit year 95 is 1995", "Monday, 06-Nov-95 08:49:37 GMT", true, 815647777},
    {"two-digit year 51 is 1951, before 1970", "Monday, 01-Jan-51 00:00:00 GMT", false, 0},
    {"asctime year is taken as written", "Sun Nov  6 08:49:37 94", false, 0},
    {"hour 25 carries into the next day", "Sun, 06 Nov 1994 25:49:37 GMT", true, 784172977},
    {"day 31 of November is 1 December", "Sun, 31 Nov 1994 08:49:37 GMT", true, 786271777},
    {"day 0 is the last day of the month before", "Sun, 00 Nov 1994 08:49:37 GMT", true, 783593377},
    {"minute 61 refused", "Sun, 06 Nov 1994 08:61:37 GMT", false, 0},
    {"second 60 refused", "Sun, 06 Nov 1994 08:49:60 GMT", false, 0},
    {"trailing blank counts in a number", "Sun, 06 Nov 1994 08:49:3 GMT", true, 784111754},
    {"asctime day '6 ' counts as 44", "Sun Nov 6  08:49:37 1994", true, 787394977},
    // 0xF0 is -16 as a signed byte, so its digit is -16 - 48 = -64 and the field gives
    // -64000 + 458 = -63542, whose low 16 bits are 1994. Unsigned bytes or no 16-bit cut
    // would give another year.
    {"year bytes are signed and cut to 16 bits",
     "Sun, 06 Nov \xF0"
     "458 08:49:37 GMT",
     true, kSun06Nov1994},
    {"1960 is before 1970", "Sun, 06 Nov 1960 08:49:37 GMT", false, 0},
    {"year 0 refused", "Sun, 06 Nov 0000 08:49:37 GMT", false, 0},
    {"no comma-blank and no marker", "Tuesday 06 Nov 1994", false, 0},
    {"empty year", "Sun, 06 Nov", false, 0},
    {"empty text", "", false, 0},
    {"shorter than the marker", "Sun", false, 0},
    {"past 2038", "Tue, 19 Jan 2038 03:14:08 GMT", true, 2147483648},
    {"last second of year 9999", "Fri, 31 Dec 9999 23:59:59 GMT", true, 253402300799},
    {"carried into year 10000", "Fri, 01 Xyz 9999 00:00:00 GMT", false, 0},
};

TEST(ParseHttpDate, TableOfCases) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(std::string(c.name) + ": '" + c.text + "'");
    // Set anew for each row, so a value left by an earlier row can't pass for a result.
    platform::TimeValue t = kUntouched;
    ASSERT_EQ(ParseHttpDate(c.text, t), c.accepted);
    // A refused date must leave the caller's variable as it was.
    EXPECT_EQ(t, c.accepted ? c.expected : kUntouched);
  }
}

// Leading white space is skipped; after that each byte adds its code minus 48, digit or not. "6 "
// is 60 + (32 - 48) = 44, "-1" is -3 * 10 + 1 = -29, "1:" is 10 + 10 = 20, and 0xFF, as the signed
// byte -1, is -49.
TEST(ParseDateNumber, EveryByteCountsAsADigit) {
  struct Case {
    std::string field;
    int expected;
  } const cases[] = {
      {"94", 94}, {"1994", 1994}, {"6 ", 44},  {" 6", 6},     {"\t\r\n\v\f12", 12},
      {"", 0},    {"   ", 0},     {"-1", -29}, {"\xFF", -49}, {"1:", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.field + "'");
    EXPECT_EQ(ParseDateNumber(c.field), c.expected);
  }
}

// The field must be exactly three letters long, so both "no" and "nove" give 13, the value for no
// match. Only ASCII case is ignored: 0xE1 does not match a.
TEST(ParseMonthName, MatchesWithoutRegardToCase) {
  struct Case {
    const char* field;
    int expected;
  } const cases[] = {
      {"jan", 1}, {"Feb", 2}, {"DEC", 12},  {"nOv", 11},    {"xxx", 13},
      {"", 13},   {"no", 13}, {"nove", 13}, {"j\xE1n", 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.field + "'");
    EXPECT_EQ(ParseMonthName(c.field), c.expected);
  }
}

// Times before 1970 or after kLastHttpTime have no text and give an empty string. 2147483648 is
// one more than a signed 32-bit time can hold.
TEST(FormatHttpDate, WritesRfc1123InUtc) {
  struct Case {
    platform::TimeValue t;
    const char* expected;
  } const cases[] = {
      {kSun06Nov1994, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {2524608000, "Sat, 01 Jan 2050 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-1, ""},
      {kLastHttpTime + 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(FormatHttpDate(c.t), c.expected);
  }
}

// A German locale: an installed one, or one compiled from the system's locale sources into a
// private folder (LOCPATH) when none is installed, so that this test runs on a bare machine.
const char* UseGermanLocale(std::string& privateFolder) {
  if (std::setlocale(LC_ALL, "de_DE.UTF-8")) return "de_DE.UTF-8";
  // An array and not a pointer to a literal, since mkdtemp changes the text in place.
  char pattern[] = "/tmp/tpws-locale-XXXXXX";
  if (!mkdtemp(pattern)) return nullptr;
  // Tells the caller which folder to remove; it stays empty when an installed locale was used.
  privateFolder = pattern;
  const std::string command =
      "localedef -i de_DE -f UTF-8 " + privateFolder + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return nullptr;
  // Must come before the next setlocale call, because glibc looks in LOCPATH when it loads a
  // locale.
  setenv("LOCPATH", privateFolder.c_str(), 1);
  return std::setlocale(LC_ALL, "de_DE.UTF-8") ? "de_DE.UTF-8 (compiled)" : nullptr;
}

TEST(FormatHttpDate, NamesStayEnglishUnderAnotherLocale) {
  std::string privateFolder;
  const char* chosen = UseGermanLocale(privateFolder);
  ASSERT_NE(chosen, nullptr) << "no German locale installed and localedef could not make one";
  char dayName[64] = {};
  std::tm sunday = {};
  sunday.tm_wday = 0;
  // The %A conversion uses only tm_wday, so the rest of the date can stay zero.
  std::strftime(dayName, sizeof dayName, "%A", &sunday);
  ASSERT_STREQ(dayName, "Sonntag");  // the locale is really in effect
  // Formatted while German is in effect but compared only after the cleanup, so that a mismatch is
  // reported with the C locale back in place for later tests.
  const std::string text = FormatHttpDate(kSun06Nov1994);
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  // Empty when the locale was already installed, and then there is nothing to remove.
  if (!privateFolder.empty()) std::filesystem::remove_all(privateFolder);
  EXPECT_EQ(text, "Sun, 06 Nov 1994 08:49:37 GMT") << chosen;
}

// Every date the server writes must read back as the same second, across the whole range
// (leap years, century years and the 32-bit boundary included).
TEST(HttpDateRoundTrip, FormattedDatesParseBack) {
  // 37 days plus 1 hour, 1 minute and 1 second: every step changes the time of day as well as the
  // date, and the weekday moves on too, so the sweep does not stay at midnight.
  const platform::TimeValue step = 86400LL * 37 + 3661;
  for (platform::TimeValue t = 0; t <= kLastHttpTime; t += step) {
    platform::TimeValue back = kUntouched;
    const std::string text = FormatHttpDate(t);
    // ASSERT ends the sweep at the first bad date, instead of reporting thousands of them.
    ASSERT_TRUE(ParseHttpDate(text, back)) << text;
    ASSERT_EQ(back, t) << text;
  }
  // The sweep may step over these, so they are named: the epoch, noon on 29 February 2000, both
  // sides of the signed 32-bit limit, 1 March 2100 (a year without a leap day) and the last time
  // allowed.
  for (platform::TimeValue t :
       {0LL, 951825600LL, 2147483647LL, 2147483648LL, 4107542400LL, kLastHttpTime}) {
    platform::TimeValue back = kUntouched;
    EXPECT_TRUE(ParseHttpDate(FormatHttpDate(t), back)) << t;
    EXPECT_EQ(back, t);
  }
}

// HTTP dates carry whole seconds, so an equal time counts as unchanged. A file time of -1 counts
// as modified although it is less than since, so a plain comparison of the two would not be
// enough.
TEST(IsModifiedSince, OnlyAStrictlyLaterFileIsModified) {
  platform::TimeValue since = kUntouched;
  // The limit comes from a parsed date, as it would from a request header, and equals
  // kSun06Nov1994.
  ASSERT_TRUE(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT", since));
  struct Case {
    const char* name;
    platform::TimeValue fileTime;
    bool expected;
  } const cases[] = {
      // A file written at 08:49:37.9 reaches here as 08:49:37: its sub-second part is dropped.
      {"same second", kSun06Nov1994, false},
      {"one second earlier", kSun06Nov1994 - 1, false},
      {"one second later", kSun06Nov1994 + 1, true},
      {"time could not be read", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsModifiedSince(c.fileTime, since), c.expected);
  }
}

}  // namespace
