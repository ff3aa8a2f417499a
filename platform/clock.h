#pragma once

// Time values and calendar text. A time value is a 64-bit count of whole seconds since
// 1970-01-01 00:00:00 UTC. The clock can be replaced, so that tests can set the day.

#include <ctime>
#include <functional>
#include <string>

namespace platform {

using TimeValue = long long;

// The current time; the replaceable clock of this process.
TimeValue Now();

// Replaces the clock (an empty function restores the system clock). The environment
// variable TPWS_FAKE_NOW, when set to a number of seconds, moves the clock of the whole
// process by the difference to that time at start: test runs of the real program use it.
void SetClock(std::function<TimeValue()> clock);

// Calendar fields of a time value; false when the value cannot be converted.
bool ToUtc(TimeValue t, std::tm& out);
bool ToLocal(TimeValue t, std::tm& out);

// strftime for the placeholders %a %A %b %B %d %m %y %Y %H %M %S %%, with the English names
// of days and months whatever the locale. Other placeholders are copied as they stand.
std::string FormatTime(const std::tm& fields, const char* format);
// The same, appended to `out`.
void AppendTime(std::string& out, const std::tm& fields, const char* format);

// Convenience: local formatting of a time value; empty text when it cannot be converted.
std::string FormatLocal(TimeValue t, const char* format);

}  // namespace platform
