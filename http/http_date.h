#pragma once

// HTTP/1.0 date text (RFC 1945, section 3.3): the server writes the RFC 1123 form and reads
// all three forms a client may send. Dates are UTC and English whatever the locale.
//
// A time value that can stand in a date runs from 1970-01-01 00:00:00 through
// 9999-12-31 23:59:59 UTC: earlier values are not dates, and later ones would need a
// fifth year digit, which none of the three forms has room for.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/clock.h"

// The last second that the four-digit year of an HTTP date can express.
inline constexpr platform::TimeValue kLastHttpTime = 253402300799LL;  // 9999-12-31 23:59:59

// "Sun, 06 Nov 1994 08:49:37 GMT" for t; empty text when t lies outside 0..kLastHttpTime.
std::string FormatHttpDate(platform::TimeValue t);

// The length of every date FormatHttpDate writes.
inline constexpr std::size_t kHttpDateLength = 29;

// The same text written into `out`, kHttpDateLength bytes, without an allocation; false, and
// nothing written, when t lies outside 0..kLastHttpTime.
bool WriteHttpDate(platform::TimeValue t, char* out);

// The date of platform::Now(), as FormatHttpDate writes it. Every answer carries it, so each
// thread writes it once a second and keeps it; the text stays valid until the thread's next
// call.
std::string_view HttpDateNow();

// Reads 'Sun, 06 Nov 1994 08:49:37 GMT', 'Sunday, 06-Nov-94 08:49:37 GMT' or
// 'Sun Nov  6 08:49:37 1994'. True when the text is a date; out is written only then.
bool ParseHttpDate(std::string_view text, platform::TimeValue& out);

// A number field of a date: leading white space skipped, then every remaining byte counts
// as a digit, whatever it is ("6 " gives 44). An empty field gives 0.
int ParseDateNumber(std::string_view field);

// 1 to 12 for "jan" to "dec" in any letter case; 13 for anything else.
int ParseMonthName(std::string_view field);

// Whether a file written at fileTime has changed since `since` (an If-Modified-Since time).
// A file time below zero means it could not be read, and counts as modified.
bool IsModifiedSince(platform::TimeValue fileTime, platform::TimeValue since);
