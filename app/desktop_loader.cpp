#include "app/desktop_loader.h"

#include <cstdlib>

#include "app/desktop_module.h"
#include "platform/display_probe.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/shared_module.h"

// Where the Qt the desktop module is built with keeps its plugins (set by CMake).
#ifndef TPWS_QT_PLUGIN_FOLDER
#define TPWS_QT_PLUGIN_FOLDER ""
#endif

std::string DesktopModulePath() {
  const char* named = std::getenv(kDesktopModuleEnv);
  if (named && *named) return named;
  // The program is <prefix>/bin/tpws once installed and <build>/app/tpws in the build tree;
  // both keep the module in lib/tpws/ of the folder above.
  std::string path = platform::ProgramPath();
  std::size_t slash = path.rfind('/');
  path.erase(slash == std::string::npos ? 0 : slash);
  platform::AppendToPath(path, "../lib/tpws");
  platform::AppendToPath(path, kDesktopModuleFile);
  std::string full;
  return platform::GetFullPathName(path, full) ? full : path;
}

DesktopModule* LoadDesktopModule(std::string& why) {
  const std::string path = DesktopModulePath();
  if (platform::GetFileAttributes(path) == platform::INVALID_FILE_ATTRIBUTES) {
    why = "The desktop is not installed (there is no " + path + ").";
    return nullptr;
  }
  // Qt ends the whole process when its display cannot be reached or has no plugin, so ask
  // before it is loaded.
  if (!platform::ChooseDisplay(TPWS_QT_PLUGIN_FOLDER, why)) return nullptr;
  std::string error;
  void* handle = platform::LoadSharedModule(path, error);
  if (!handle) {
    why = "The desktop cannot be loaded: " + error + ".";
    return nullptr;
  }
  auto entry = reinterpret_cast<TpwsDesktopModuleFunction>(
      platform::FindModuleSymbol(handle, kDesktopModuleSymbol));
  DesktopModule* module = entry ? entry() : nullptr;
  if (!module) {
    why = "The desktop cannot be loaded: " + path + " is no desktop module of tpws.";
    platform::UnloadSharedModule(handle);
    return nullptr;
  }
  if (module->version() != kDesktopModuleVersion) {
    // The object came from the module: it stays mapped, and the object is left alone.
    why = "The desktop cannot be loaded: " + path + " belongs to another version of tpws.";
    return nullptr;
  }
  return module;
}
