#include "http/content_types.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/ascii.h"

ContentTypes::ContentTypes(const platform::RegistryFile* store, std::string mimeTypesPath)
    : store_(store) {
  LoadSystemTable(mimeTypesPath);
}

// Each line is "type ext1 ext2 ..."; '#' starts a comment. When two lines name the same
// extension the first one is kept.
void ContentTypes::LoadSystemTable(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string type;
    if (!(fields >> type)) continue;
    std::string ext;
    while (fields >> ext) systemTypes_.emplace(platform::LowerAscii(ext), type);
  }
}

std::optional<std::string> ContentTypes::Lookup(std::string_view ext) const {
  // A '/' means the dot belonged to a folder name, so the file itself has no extension. A
  // '\' would name a nested key of the store, which a file name must not reach.
  if (ext.find_first_of("/\\") != std::string_view::npos) return std::nullopt;

  // An extension registered in the store is decided there: a key without a "Content Type"
  // value means no type, not the system's.
  if (store_) {
    std::string key = "HKEY_CLASSES_ROOT\\";
    key += ext;
    if (store_->KeyExists(key)) {
      std::optional<std::string> type = store_->GetString(key, "Content Type");
      // The registry's text ends at its first NUL byte.
      if (type) type->resize(std::min(type->size(), type->find('\0')));
      return type;
    }
  }

  if (ext.size() < 2 || ext.front() != '.') return std::nullopt;
  auto it = systemTypes_.find(platform::LowerAscii(ext.substr(1)));
  if (it == systemTypes_.end()) return std::nullopt;
  return it->second;
}

std::string ContentTypes::ExtensionOf(std::string_view filePath) {
  const std::size_t dot = filePath.rfind('.');
  return std::string(dot == std::string_view::npos ? filePath : filePath.substr(dot));
}
