#pragma once

// The line that the headless console view prints for each hit.

#include <string>

#include "hits/hit_doc.h"
#include "platform/clock.h"

// TAB-separated: local time "%m/%d/%y %H:%M:%S", hitName, folder, hitCount, lastUrl, then
// "\n". Control bytes in the name, folder and URL are written as "%XX".
std::string FormatConsoleLine(const CHitDoc& merged, platform::TimeValue t);
