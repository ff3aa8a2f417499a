#include "platform/clock.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace platform {
namespace {

// Every answer reads the clock, on every loop: the lock is taken only while a test has
// replaced it.
std::mutex clockMutex;
std::function<TimeValue()> clockOverride;
std::atomic<bool> clockReplaced = false;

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
  if (!clockReplaced.load(std::memory_order_acquire)) return SystemNow();
  std::lock_guard lock(clockMutex);
  return clockOverride ? clockOverride() : SystemNow();
}

void SetClock(std::function<TimeValue()> clock) {
  std::lock_guard lock(clockMutex);
  clockReplaced.store(static_cast<bool>(clock), std::memory_order_release);
  clockOverride = std::move(clock);
}

bool ToUtc(TimeValue t, std::tm& out) {
  // By arithmetic (the days-to-civil algorithm of the proleptic Gregorian calendar): the C
  // library's conversion takes a process-wide lock, and every loop writes a date into
  // every answer. Beyond a million years the library decides what can be converted.
  constexpr TimeValue kMillionYears = 31556952LL * 1000000;
  if (t < -kMillionYears || t > kMillionYears) {
    std::time_t value = static_cast<std::time_t>(t);
    return gmtime_r(&value, &out) != nullptr;
  }
  TimeValue days = t / 86400;
  TimeValue rest = t % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  out = std::tm{};
  out.tm_hour = static_cast<int>(rest / 3600);
  out.tm_min = static_cast<int>(rest / 60 % 60);
  out.tm_sec = static_cast<int>(rest % 60);
  out.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Days since 0000-03-01, in eras of 400 years.
  const TimeValue shifted = days + 719468;
  const TimeValue era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const TimeValue dayOfEra = shifted - era * 146097;
  const TimeValue yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const TimeValue dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const TimeValue monthFromMarch = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  const int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  const TimeValue year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  out.tm_mday = day;
  out.tm_mon = month - 1;
  out.tm_year = static_cast<int>(year - 1900);
  out.tm_yday = kDaysBefore[month - 1] + day - 1 + (leap && month > 2 ? 1 : 0);
  out.tm_isdst = 0;
#ifdef __USE_MISC
  out.tm_gmtoff = 0;
  out.tm_zone = "GMT";
#endif
  return true;
}

bool ToLocal(TimeValue t, std::tm& out) {
  // The C library takes a process-wide lock for every conversion; the console and the log
  // write the time of every hit, mostly the same second again and again. The last answer
  // holds while the zone named by TZ stays the same.
  thread_local TimeValue lastTime = 0;
  thread_local std::tm lastFields{};
  thread_local bool haveLast = false;
  thread_local std::string lastZone;
  const char* zone = std::getenv("TZ");
  const std::string_view zoneNow = zone ? zone : "\n";  // no TZ at all is not an empty TZ
  if (haveLast && t == lastTime && zoneNow == lastZone) {
    out = lastFields;
    return true;
  }
  std::time_t value = static_cast<std::time_t>(t);
  if (localtime_r(&value, &out) == nullptr) return false;
  lastTime = t;
  lastFields = out;
  lastZone = zoneNow;
  haveLast = true;
  return true;
}

std::string FormatTime(const std::tm& tm, const char* format) {
  std::string out;
  AppendTime(out, tm, format);
  return out;
}

void AppendTime(std::string& out, const std::tm& tm, const char* format) {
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
}

std::string FormatLocal(TimeValue t, const char* format) {
  std::tm tm{};
  return ToLocal(t, tm) ? FormatTime(tm, format) : std::string();
}

}  // namespace platform
