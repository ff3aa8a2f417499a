#pragma once

// The daily hit log's text and file rules: one text file per local day, a heading when the
// file is new, and one line per finished request. The document decides when to log; these
// helpers only compose and append.

#include <string>

#include "http/escape.h"
#include "platform/clock.h"
#include "platform/files.h"

class CRequest;

// " %03d  \t" status, peer, TAB, start time, TAB, url, blank, optionally "? " and the query,
// CR LF. The url and query have their control bytes escaped.
std::string FormatLogLine(const CRequest& request);

// baseTitle followed by " Log %Y%m%d.hsl" of the local day of startTime (baseTitle alone when
// the time cannot be converted).
std::string LogFileName(const std::string& baseTitle, platform::TimeValue startTime);

// "Hit Log for %A, %B %d, %Y" of the local day, then CR LF and an empty line.
std::string LogHeading(platform::TimeValue startTime);

// Appends the line to the file, creating it, and writes the heading of startTime's day first
// when the file is empty. The file is locked against other writers meanwhile; one that holds
// it, or a full disk, gives kWait, and the line is to be tried again later. On failure, error
// is "<file>: <reason>". See platform::AppendWithHeading.
platform::AppendResult AppendLogLine(const std::string& fileName, platform::TimeValue startTime,
                                     const std::string& line, std::string& error);
