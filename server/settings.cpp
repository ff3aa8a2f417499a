#include "server/settings.h"

#include <algorithm>
#include <cstdint>
#include <variant>

#include "http/request_reader.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry_file.h"

const char kSettingsKey[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Brannic\\Tolvan Web Database Publisher\\Tolvan Personal Web "
    "Server\\Directories";

namespace {

// A stored setting: its name under the key, its member, and whether an override of the root
// or the port keeps it from being written.
struct StoredSetting {
  const char* name;
  std::variant<std::string ServerSettings::*, int ServerSettings::*, bool ServerSettings::*> member;
  bool keptWhenOverridden;
};

// In the order they are written.
constexpr StoredSetting kStoredSettings[] = {
    {"ServerName", &ServerSettings::serverName, false},
    {"WebPagesRoot", &ServerSettings::rootFolder, true},
    {"ServerNum", &ServerSettings::serverNameChoice, false},
    {"WebPort", &ServerSettings::port, true},
    {"AllowListing", &ServerSettings::allowListing, false},
    {"LoggingOn", &ServerSettings::logHits, false},
    {"ListIcon", &ServerSettings::showListingIcons, true},
    {"KeepAlive", &ServerSettings::keepAlive, false},
    {"LiveReload", &ServerSettings::liveReload, false},
};

bool Switch(const std::string& text) { return !text.empty() && text[0] == '1'; }

}  // namespace

std::string DefaultRoot() {
  std::string folder = platform::HomeFolder();
  platform::AppendToPath(folder, "public_html");
  return folder;
}

bool FullRoot(std::string candidate, std::string& out) {
  if (candidate.size() > 1 && candidate.back() == '/') candidate.pop_back();
  std::string full;
  if (!platform::GetFullPathName(candidate, full)) return false;
  if (full.size() > 1 && full.back() == '/') full.pop_back();
  out = full;
  return true;
}

std::optional<std::string> ReadSetting(const platform::RegistryFile& store, const char* name) {
  // A stored value is read up to 4096 bytes, terminator included; a longer one is missing.
  constexpr std::size_t kValueBuffer = 4096;
  std::optional<std::string> value = store.GetString(kSettingsKey, name);
  if (value && value->size() >= kValueBuffer) return std::nullopt;
  return value;
}

int SettingNumber(const std::string& text) {
  return static_cast<int>(std::clamp<long long>(LeadingNumber(text), INT32_MIN, INT32_MAX));
}

ServerSettings ServerSettings::Load(const platform::RegistryFile* store) {
  ServerSettings settings;
  if (store && store->KeyExists(kSettingsKey)) {
    for (const StoredSetting& stored : kStoredSettings) {
      std::optional<std::string> value = ReadSetting(*store, stored.name);
      if (!value) continue;
      std::visit(
          [&](auto member) {
            using Field = std::remove_reference_t<decltype(settings.*member)>;
            if constexpr (std::is_same_v<Field, std::string>)
              settings.*member = *value;
            else if constexpr (std::is_same_v<Field, bool>)
              settings.*member = Switch(*value);
            else
              settings.*member = SettingNumber(*value);
          },
          stored.member);
    }
  }
  std::string candidate = settings.rootFolder.empty() ? DefaultRoot() : settings.rootFolder;
  settings.rootFolder.clear();
  if (!FullRoot(candidate, settings.rootFolder)) FullRoot(DefaultRoot(), settings.rootFolder);
  return settings;
}

void ServerSettings::Store(platform::RegistryFile& store, bool overridden,
                           bool portChosenBySystem) const {
  // Created when missing, so that what the user chose survives a restart.
  store.CreateKey(kSettingsKey);
  auto write = [&store](const char* name, const std::string& value) {
    store.SetString(kSettingsKey, name, value);
  };
  for (const StoredSetting& stored : kStoredSettings) {
    if (overridden && stored.keptWhenOverridden) continue;
    std::visit(
        [&](auto member) {
          using Field = std::remove_reference_t<decltype(this->*member)>;
          if constexpr (std::is_same_v<Field, const std::string>)
            write(stored.name, this->*member);
          else if constexpr (std::is_same_v<Field, const bool>)
            write(stored.name, (this->*member) ? "1" : "0");
          else if (member == &ServerSettings::port && portChosenBySystem)
            write(stored.name, "0");
          else
            write(stored.name, std::to_string(this->*member));
        },
        stored.member);
  }
}
