/*
 * Splits a span in seconds into days, hours and minutes and fills them into a format string from
 * the resources.
 */
#include "ui/uptime.h"

#include <cstdio>

#include "resources/strings.h"
#include "ui/commands.h"

namespace ui {

std::string UptimeText(bool listening, platform::TimeValue span) {
  if (!listening) return resources::LoadString(kStrUptimeNotListening);
  // A clock set back shows no negative time.
  if (span < 0) span = 0;
  // For 93784 seconds: days is 1, hours is 26 - 24 = 2, minutes is 1563 - 1560 = 3, and the last 4
  // seconds are dropped.
  const long long days = span / 86400;
  const long long hours = span / 3600 - days * 24;
  const long long minutes = span / 60 - (span / 3600) * 60;
  const std::string format = resources::LoadString(days > 0 ? kStrUptimeDays : kStrUptimeHours);
  std::string text;
  char digits[24];
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A percent sign at the very end has no letter after it, so it is copied as it stands.
    if (format[i] != '%' || i + 1 == format.size()) {
      text += format[i];
      continue;
    }
    switch (format[++i]) {
      case 'D':
        std::snprintf(digits, sizeof digits, "%lld", days);
        text += digits;
        break;
      case 'H':
        std::snprintf(digits, sizeof digits, "%02lld", hours);
        text += digits;
        break;
      case 'M':
        std::snprintf(digits, sizeof digits, "%02lld", minutes);
        text += digits;
        break;
      default:  // "%%" and anything else: the character itself
        text += format[i];
    }
  }
  return text;
}

}  // namespace ui
