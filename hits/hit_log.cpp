/*
 * Composes the hit log's file name, heading and lines, and leaves the appending to the platform
 * layer. Name and heading are each derived from a start time, so LogFileName and AppendLogLine
 * need the same one for a file's heading to match its day.
 */
#include "hits/hit_log.h"

#include <cstdio>

#include "http/request.h"
#include "platform/files.h"

namespace {

constexpr const char* kLineTimeFormat = "%m/%d/%y %H:%M:%S";
constexpr const char* kFileNameFormat = " Log %Y%m%d.hsl";
constexpr const char* kHeadingDateFormat = "%A, %B %d, %Y";

}  // namespace

std::string FormatLogLine(const CRequest& request) {
  char status[32];
  std::snprintf(status, sizeof status, " %03d  \t", request.status);
  std::string line = status;
  line += request.peerAddress;
  line += '\t';
  line += platform::FormatLocal(request.startTime, kLineTimeFormat);
  line += '\t';
  // Escaping keeps a TAB or line break in the url from ending the field or the line early.
  line += EscapeControlBytes(request.url);
  line += ' ';
  if (!request.queryString.empty()) {
    // "/a" with the query "x=1" is logged as "/a ? x=1".
    line += "? ";
    line += EscapeControlBytes(request.queryString);
  }
  line += "\r\n";
  return line;
}

std::string LogFileName(const std::string& baseTitle, platform::TimeValue startTime) {
  return baseTitle + platform::FormatLocal(startTime, kFileNameFormat);
}

std::string LogHeading(platform::TimeValue startTime) {
  return "Hit Log for " + platform::FormatLocal(startTime, kHeadingDateFormat) + "\r\n\r\n";
}

platform::AppendResult AppendLogLine(const std::string& fileName, platform::TimeValue startTime,
                                     const std::string& line, std::string& error) {
  return platform::AppendWithHeading(fileName, LogHeading(startTime), line, error);
}
