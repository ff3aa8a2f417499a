#pragma once

// The media type of a served file, looked up by its extension. The server has no types of
// its own and no default: the settings store's HKEY_CLASSES_ROOT is the user's override,
// and the system's type table (/etc/mime.types) comes after it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_file.h"

class ContentTypes {
 public:
  // store may be null. mimeTypesPath is the system's type table, read once here; a missing
  // or unreadable table just means no system types.
  explicit ContentTypes(const platform::RegistryFile* store,
                        std::string mimeTypesPath = "/etc/mime.types");

  // ext is the extension with its dot, as ExtensionOf cuts it, matched without regard to
  // case. The store's "Content Type" value of HKEY_CLASSES_ROOT\<ext> wins, even when it is
  // empty; otherwise the system table's type; nullopt when neither has one.
  std::optional<std::string> Lookup(std::string_view ext) const;

  // The text from the last '.' of the whole path to its end, or the whole path when it has
  // no '.': "/web/index.html" gives ".html", "/web/old.docs/README" gives ".docs/README".
  static std::string ExtensionOf(std::string_view filePath);

 private:
  void LoadSystemTable(const std::string& path);

  const platform::RegistryFile* store_;
  // The system table, compact (it has some 1,500 extensions, and a map of strings would hold
  // a quarter of a megabyte for the life of the server): every type once and every
  // lower-case extension without its dot, one after the other in `names_`, and the pairs
  // sorted by extension.
  struct SystemType {
    std::uint32_t extension;
    std::uint32_t extensionLength;
    std::uint32_t type;
    std::uint32_t typeLength;
  };
  std::string names_;
  std::vector<SystemType> systemTypes_;
  std::string_view Name(std::uint32_t at, std::uint32_t length) const {
    return std::string_view(names_).substr(at, length);
  }
};
