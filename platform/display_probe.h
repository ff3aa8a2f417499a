#pragma once

// Whether a display server answers, asked without any window system library: Qt ends the
// process when it cannot reach the display it is told to use, so the program asks first and
// serves without a window when nobody answers.

#include <string>
#include <vector>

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

// Whether Qt has a platform plugin for `platformName` ("wayland" or "xcb") in the
// "platforms" folder of one of `pluginFolders`.
bool QtPlatformPluginPresent(const std::vector<std::string>& pluginFolders,
                             const std::string& platformName);

// Chooses the display the desktop opens on, before Qt is loaded: Qt ends the process when its
// display cannot be reached or has no plugin, which no caller can catch. A Wayland display
// counts only when Qt has its Wayland plugin; else X11 is taken when DISPLAY names a display
// that answers. The choice is passed to Qt in QT_QPA_PLATFORM ("wayland" or "xcb") unless
// that is set already. Qt's plugins are looked for in the folders of QT_PLUGIN_PATH, then in
// `qtPluginFolder`, where the Qt the desktop was built with keeps them. False when no
// display can be used; `why` then says so in a sentence.
bool ChooseDisplay(const std::string& qtPluginFolder, std::string& why);

}  // namespace platform
