#include "platform/clock.h"

#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

std::mutex clockMutex;
std::function<TimeValue()> clockOverride;

TimeValue SystemNow() {
  static const TimeValue offset = [] {
    const char* fake = std::getenv("TPWS_FAKE_NOW");
    if (!fake || !*fake) return 0LL;
    return std::strtoll(fake, nullptr, 10) - static_cast<TimeValue>(std::time(nullptr));
  }();
  return static_cast<TimeValue>(std::time(nullptr)) + offset;
}

const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                             "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January",   "February", "March",    "April",
                               "May",       "June",     "July",     "August",
                               "September", "October",  "November", "December"};

// "%0*d" without printf, which costs more than the rest of a listing's line: the listing and
// the HTTP date write several numbers for every entry and answer.
void AppendNumber(std::string& out, int value, int width) {
  char text[16];
  char* end = text + sizeof text;
  char* p = end;
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  int digits = static_cast<int>(end - p);
  if (value < 0) out += '-';
  // printf counts the sign into the width; the fields written here are never negative.
  for (int pad = width - digits - (value < 0 ? 1 : 0); pad > 0; --pad) out += '0';
  out.append(p, end);
}

}  // namespace

TimeValue Now() {
  std::lock_guard lock(clockMutex);
  return clockOverride ? clockOverride() : SystemNow();
}

void SetClock(std::function<TimeValue()> clock) {
  std::lock_guard lock(clockMutex);
  clockOverride = std::move(clock);
}

bool ToUtc(TimeValue t, std::tm& out) {
  std::time_t value = static_cast<std::time_t>(t);
  return gmtime_r(&value, &out) != nullptr;
}

bool ToLocal(TimeValue t, std::tm& out) {
  std::time_t value = static_cast<std::time_t>(t);
  return localtime_r(&value, &out) != nullptr;
}

std::string FormatTime(const std::tm& tm, const char* format) {
  std::string out;
  auto name = [](const char* const* names, int index, int count) -> const char* {
    return (index >= 0 && index < count) ? names[index] : "";
  };
  for (const char* p = format; *p; ++p) {
    if (*p != '%' || p[1] == '\0') {
      out += *p;
      continue;
    }
    switch (*++p) {
      case 'a':
        out.append(name(kDays, tm.tm_wday, 7), 0, 3);
        break;
      case 'A':
        out += name(kDays, tm.tm_wday, 7);
        break;
      case 'b':
        out.append(name(kMonths, tm.tm_mon, 12), 0, 3);
        break;
      case 'B':
        out += name(kMonths, tm.tm_mon, 12);
        break;
      case 'd':
        AppendNumber(out, tm.tm_mday, 2);
        break;
      case 'm':
        AppendNumber(out, tm.tm_mon + 1, 2);
        break;
      case 'y':
        AppendNumber(out, (tm.tm_year + 1900) % 100, 2);
        break;
      case 'Y':
        AppendNumber(out, tm.tm_year + 1900, 4);
        break;
      case 'H':
        AppendNumber(out, tm.tm_hour, 2);
        break;
      case 'M':
        AppendNumber(out, tm.tm_min, 2);
        break;
      case 'S':
        AppendNumber(out, tm.tm_sec, 2);
        break;
      case '%':
        out += '%';
        break;
      default:
        out += '%';
        out += *p;
    }
  }
  return out;
}

std::string FormatUtc(TimeValue t, const char* format) {
  std::tm tm{};
  return ToUtc(t, tm) ? FormatTime(tm, format) : std::string();
}

std::string FormatLocal(TimeValue t, const char* format) {
  std::tm tm{};
  return ToLocal(t, tm) ? FormatTime(tm, format) : std::string();
}

}  // namespace platform
