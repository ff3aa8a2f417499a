#pragma once

// The settings the user chooses and the store keeps: one value, read and written whole. A
// change is made on a copy and handed to the document in one call (CTpwsDoc::ApplySettings),
// never by writing the document's fields one by one, so that the connections' copy is taken
// once, of all of them.
//
// To add a setting: a member here with its default, a row in kStoredSettings (settings.cpp)
// for its stored name and whether the command line's overrides keep it from being saved, and,
// if connections read it, a line in CTpwsDoc::ApplySettings that hands it to them.

#include <optional>
#include <string>

namespace platform {
class RegistryFile;
}

// The settings key under HKEY_LOCAL_MACHINE.
extern const char kSettingsKey[];

struct ServerSettings {
  std::string serverName = "localhost";
  int serverNameChoice = 0;  // 0: the name typed in; else the host's name
  std::string rootFolder;    // full, without a trailing '/'
  int port = 80;
  bool allowListing = true;
  bool logHits = false;
  bool showListingIcons = true;
  bool keepAlive = false;  // persistent connections for the browsers that ask
  // Pages reload when their files change (http/live_reload.h).
  bool liveReload = false;

  // What the store holds, over the defaults; a missing or unreadable value keeps its default.
  // The root folder is made full; a missing one is ~/public_html.
  static ServerSettings Load(const platform::RegistryFile* store);
  // Writes every setting into the store (not yet saved to its file). With `overridden` (the
  // command line gave the root or the port) the root, the port and the icon switch keep their
  // stored values; `portChosenBySystem` stores 0 for the port, as it was asked for.
  void Store(platform::RegistryFile& store, bool overridden, bool portChosenBySystem) const;
};

// The full form of a root folder candidate, without its trailing '/'. The top folder "/"
// stays itself. False when it cannot be made full.
bool FullRoot(std::string candidate, std::string& out);
// ~/public_html.
std::string DefaultRoot();

// A value of the settings key, read as the document reads it at start: missing when it is
// absent, of another type, or too long for the value buffer.
std::optional<std::string> ReadSetting(const platform::RegistryFile& store, const char* name);
// A stored number: the leading decimal number of the text, kept within an int.
int SettingNumber(const std::string& text);
