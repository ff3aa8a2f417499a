#pragma once

// The uptime pane's text: how long the server has been listening.

#include <string>

#include "platform/clock.h"

namespace ui {

// "Uptime: 00h 00m" when not listening; else hours and minutes, with whole days in front from
// 86400 seconds on ("Uptime: 1d 00h 00m").
std::string UptimeText(bool listening, platform::TimeValue span);

}  // namespace ui
