#pragma once

// The form in which the desktop stores a root folder typed by the user.

#include <string>

namespace ui {

// The full, normalised form of a typed folder: relative to the current folder, a leading "~"
// or "~/" read as the home folder, without a trailing '/' ("/" alone stays "/"). Empty when
// the result would be too long for a path.
std::string FullFolderPath(const std::string& typed);

}  // namespace ui
