#pragma once

// Finds and loads the desktop module (app/desktop_module.h) when a window is to open. Only
// this loads it, so that a headless run never maps the module or Qt.

#include <string>

class DesktopModule;

// The module file to load: $TPWS_DESKTOP_MODULE when set, else libtpws_desktop.so in
// lib/tpws/ beside the program's own folder (which is also where the build tree puts it).
std::string DesktopModulePath();

// Loads the module once a display it can open has answered (platform::ChooseDisplay), with every
// symbol bound at once, so that a missing Qt library or engine symbol shows here and not in the
// middle of the run. Null when it cannot be loaded; `why` then says so in a sentence for the
// user. The module stays loaded until the program ends: Qt cannot be unloaded cleanly.
DesktopModule* LoadDesktopModule(std::string& why);
