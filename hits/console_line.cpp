#include "hits/console_line.h"

#include <ctime>

#include "hits/hit_log.h"
#include "http/escape.h"
#include "platform/clock.h"

std::string FormatConsoleLine(const CHitDoc& merged, platform::TimeValue t) {
  // One line is printed for every request: it is put together in one piece of memory.
  constexpr std::size_t kTimeAndSeparators = sizeof "01/02/27 10:00:00\t\t\t\t\n" + 10;
  std::string line;
  line.reserve(kTimeAndSeparators + merged.hitName.size() + merged.folder.size() +
               merged.lastUrl.size());
  // The time is left out when it cannot be converted.
  std::tm fields{};
  if (platform::ToLocal(t, fields)) platform::AppendTime(line, fields, "%m/%d/%y %H:%M:%S");
  line += '\t';
  AppendControlBytesEscaped(line, merged.hitName);
  line += '\t';
  AppendControlBytesEscaped(line, merged.folder);
  line += '\t';
  line += std::to_string(merged.hitCount);
  line += '\t';
  AppendControlBytesEscaped(line, merged.lastUrl);
  line += '\n';
  return line;
}
