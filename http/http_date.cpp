#include "http/http_date.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include "platform/ascii.h"

namespace {

// Index 0 is a placeholder so that a month's number is its index; it is never compared.
constexpr std::array<std::string_view, 13> kMonthNames = {
    "xxx", "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

// The fields of a parsed date. Each is cut to its low 16 bits, as a parsed number is, so
// that a field such as "-1" or "~~" turns into a large value that the calendar carries on.
struct DateFields {
  std::uint16_t year = 0;
  std::uint16_t month = 0;
  std::uint16_t day = 0;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
};

// Where each field starts in one of the three layouts; every field but the year is two
// characters long, and the month name three.
struct Layout {
  std::size_t day, month, year, yearLength, hour, minute, second;
};

constexpr Layout kAsctime{8, 4, 20, 4, 11, 14, 17};  // Sun Nov  6 08:49:37 1994
constexpr Layout kRfc1123{5, 8, 12, 4, 17, 20, 23};  // Sun, 06 Nov 1994 08:49:37 GMT
// Sunday, 06-Nov-94 08:49:37 GMT: the weekday has no fixed length, so the places are
// counted from its comma.
constexpr Layout kRfc850{2, 5, 9, 2, 12, 15, 18};

// A field that starts beyond the end is empty; one that runs past the end is cut short.
std::string_view Cut(std::string_view text, std::size_t start, std::size_t length) {
  if (start >= text.size()) return {};
  return text.substr(start, length);
}

std::uint16_t Number(std::string_view field) {
  return static_cast<std::uint16_t>(ParseDateNumber(field));
}

// Days from 1970-01-01 to the first of the given month of the proleptic Gregorian calendar
// (month 1 to 12, year 1 or later); Howard Hinnant's days_from_civil.
long long DaysFromCivil(long long year, unsigned month) {
  year -= month <= 2 ? 1 : 0;
  const long long era = year / 400;
  const long long yearOfEra = year - era * 400;
  const long long dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// Seconds since 1970 for the fields, carrying every field that is out of range into the
// next larger one, as a calendar conversion does: month 13 is January of the next year,
// day 0 the last day of the month before, hour 24 midnight of the next day.
long long ToSeconds(const DateFields& f) {
  // The year is at least 1 here, so the month count stays positive even for month 0.
  const long long months = static_cast<long long>(f.year) * 12 + f.month - 1;
  const long long days = DaysFromCivil(months / 12, static_cast<unsigned>(months % 12) + 1) +
                         static_cast<long long>(f.day) - 1;
  return days * 86400 + static_cast<long long>(f.hour) * 3600 +
         static_cast<long long>(f.minute) * 60 + f.second;
}

}  // namespace

bool WriteHttpDate(platform::TimeValue t, char* out) {
  std::tm fields{};
  if (t < 0 || t > kLastHttpTime || !platform::ToUtc(t, fields)) return false;
  // RFC 1123's layout, "%a, %d %b %Y %H:%M:%S GMT", written by hand: the general formatter
  // cost more than the rest of a small file's answer.
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  auto two = [](char* at, int value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
  };
  const int year = fields.tm_year + 1900;
  std::memcpy(out, kDays + 3 * fields.tm_wday, 3);
  std::memcpy(out + 3, ", ", 2);
  two(out + 5, fields.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths + 3 * fields.tm_mon, 3);
  out[11] = ' ';
  two(out + 12, year / 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, fields.tm_hour);
  out[19] = ':';
  two(out + 20, fields.tm_min);
  out[22] = ':';
  two(out + 23, fields.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
  return true;
}

std::string FormatHttpDate(platform::TimeValue t) {
  char text[kHttpDateLength];
  if (!WriteHttpDate(t, text)) return {};
  return std::string(text, sizeof text);
}

std::string_view HttpDateNow() {
  thread_local platform::TimeValue last = -1;
  thread_local char text[kHttpDateLength];
  thread_local std::size_t length = 0;
  const platform::TimeValue now = platform::Now();
  if (now != last) {
    length = WriteHttpDate(now, text) ? sizeof text : 0;
    last = now;
  }
  return std::string_view(text, length);
}

int ParseDateNumber(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && platform::IsSpace(field[i])) ++i;
  // Every byte counts as a digit, taken as a signed byte, so "6 " is 6 * 10 + (32 - 48).
  // Unsigned arithmetic lets an absurdly long field wrap instead of overflowing.
  unsigned value = 0;
  for (; i < field.size(); ++i) {
    const int digit = static_cast<signed char>(field[i]) - '0';
    value = value * 10u + static_cast<unsigned>(digit);
  }
  return static_cast<int>(value);
}

int ParseMonthName(std::string_view field) {
  for (int month = 1; month <= 12; ++month) {
    if (platform::SameIgnoringCase(field, kMonthNames[month])) return month;
  }
  return 13;
}

bool ParseHttpDate(std::string_view text, platform::TimeValue& out) {
  // RFC 1945, section 3.3: the character after a three-letter weekday tells the layout.
  const char marker = text.size() > 3 ? text[3] : '\0';
  Layout layout = kRfc850;
  std::size_t base = 0;
  if (marker == ' ') {
    layout = kAsctime;
  } else if (marker == ',') {
    layout = kRfc1123;
  } else {
    base = text.find(", ");
    if (base == std::string_view::npos) return false;
  }

  DateFields f;
  f.day = Number(Cut(text, base + layout.day, 2));
  f.month = static_cast<std::uint16_t>(ParseMonthName(Cut(text, base + layout.month, 3)));
  f.year = Number(Cut(text, base + layout.year, layout.yearLength));
  f.hour = Number(Cut(text, base + layout.hour, 2));
  f.minute = Number(Cut(text, base + layout.minute, 2));
  f.second = Number(Cut(text, base + layout.second, 2));

  if (layout.yearLength == 2) {
    // Two-digit years: 51 to 99 are the last century, 0 to 50 this one.
    f.year = static_cast<std::uint16_t>(f.year + (f.year > 50 ? 1900 : 2000));
  }
  if (f.year == 0) return false;

  const long long t = ToSeconds(f);
  if (t < 0 || t > kLastHttpTime) return false;
  // A minute or second of 60 or more carries into the minute and changes it: not a date.
  // An hour, day or month out of range is taken in its carried form.
  if ((t / 60) % 60 != f.minute) return false;

  out = t;
  return true;
}

bool IsModifiedSince(platform::TimeValue fileTime, platform::TimeValue since) {
  if (fileTime < 0) return true;
  return fileTime > since;
}
