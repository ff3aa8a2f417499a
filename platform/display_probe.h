#pragma once

// Whether a display server answers, asked without any window system library: Qt ends the
// process when it cannot reach the display it is told to use, so the program asks first and
// serves without a window when nobody answers.

#include <string>

namespace platform {

// An X display as DISPLAY names it. ":N" and ":N.S" (also "unix:N") are the local server,
// reached at the abstract socket "/tmp/.X11-unix/XN" and then at that path; "host:N" is TCP
// port 6000+N on the host. A name of any other form answers nothing.
bool XDisplayAnswers(const std::string& display);

// A Wayland display as WAYLAND_DISPLAY names it: a socket in `runtimeDir`
// ($XDG_RUNTIME_DIR), or the absolute path it names.
bool WaylandDisplayAnswers(const std::string& display, const std::string& runtimeDir);

// Whether the display that DISPLAY or WAYLAND_DISPLAY names answers; `tried` then names what
// was asked, for a message. When QT_QPA_PLATFORM is set, only the display of the platforms it
// names counts, and a platform that needs neither (offscreen, for one) is true at once.
bool DisplayAnswers(std::string& tried);

}  // namespace platform
