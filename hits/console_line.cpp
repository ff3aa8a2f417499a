/*
 * Builds one console line from a merged record, escaping its text fields so that a TAB or newline
 * inside them cannot break the columns.
 */
#include "hits/console_line.h"

#include "hits/hit_log.h"

std::string FormatConsoleLine(const CHitDoc& merged, platform::TimeValue t) {
  std::string line = platform::FormatLocal(t, "%m/%d/%y %H:%M:%S");
  line += '\t';
  line += EscapeControlBytes(merged.hitName);
  line += '\t';
  line += EscapeControlBytes(merged.folder);
  line += '\t';
  line += std::to_string(merged.hitCount);
  line += '\t';
  line += EscapeControlBytes(merged.lastUrl);
  line += '\n';
  return line;
}
