// Fuzzes the If-Modified-Since reader. Invariants: any text is handled without a crash; a
// refused text leaves the time value alone; an accepted one lies in the range of an HTTP
// date, and the date the server would write for it reads back as the same second.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const int month = ParseMonthName(text.substr(0, 3));
  if (month < 1 || month > 13) std::abort();
  (void)ParseDateNumber(text);

  constexpr platform::TimeValue kUntouched = -1;
  platform::TimeValue t = kUntouched;
  if (!ParseHttpDate(text, t)) {
    if (t != kUntouched) std::abort();
    return 0;
  }
  if (t < 0 || t > kLastHttpTime) std::abort();

  const std::string formatted = FormatHttpDate(t);
  platform::TimeValue back = kUntouched;
  if (formatted.empty() || !ParseHttpDate(formatted, back) || back != t) std::abort();
  return 0;
}
