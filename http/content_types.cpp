#include "http/content_types.h"

#include <algorithm>
#include <string_view>

#include "platform/ascii.h"
#include "platform/files.h"

ContentTypes::ContentTypes(const platform::RegistryFile* store, std::string mimeTypesPath)
    : store_(store) {
  LoadSystemTable(mimeTypesPath);
}

namespace {

// The next blank-separated word of `text` from `at` on; empty at the end.
std::string_view NextWord(std::string_view text, std::size_t& at) {
  while (at < text.size() && platform::IsSpace(text[at])) ++at;
  const std::size_t start = at;
  while (at < text.size() && !platform::IsSpace(text[at])) ++at;
  return text.substr(start, at - start);
}

}  // namespace

// Each line is "type ext1 ext2 ..."; '#' starts a comment. When two lines name the same
// extension the first one is kept. Read without streams: they would set up the C++ locale
// machinery, about half a megabyte of memory for the life of the server.
void ContentTypes::LoadSystemTable(const std::string& path) {
  std::string text;
  if (platform::ReadWholeFile(path, text) != platform::ReadResult::kRead) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    line = line.substr(0, line.find('#'));
    std::size_t at = 0;
    const std::string_view type = NextWord(line, at);
    if (type.empty()) continue;
    std::string_view ext = NextWord(line, at);
    if (ext.empty()) continue;
    const auto typeAt = static_cast<std::uint32_t>(names_.size());
    names_ += type;
    for (; !ext.empty(); ext = NextWord(line, at)) {
      const auto extAt = static_cast<std::uint32_t>(names_.size());
      names_ += platform::LowerAscii(ext);
      systemTypes_.push_back({extAt, static_cast<std::uint32_t>(ext.size()), typeAt,
                              static_cast<std::uint32_t>(type.size())});
    }
  }
  // Sorted by extension; of the lines that name the same one, the first stays.
  std::stable_sort(
      systemTypes_.begin(), systemTypes_.end(), [this](const SystemType& a, const SystemType& b) {
        return Name(a.extension, a.extensionLength) < Name(b.extension, b.extensionLength);
      });
  auto last = std::unique(
      systemTypes_.begin(), systemTypes_.end(), [this](const SystemType& a, const SystemType& b) {
        return Name(a.extension, a.extensionLength) == Name(b.extension, b.extensionLength);
      });
  systemTypes_.erase(last, systemTypes_.end());
  systemTypes_.shrink_to_fit();
  names_.shrink_to_fit();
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
  const std::string wanted = platform::LowerAscii(ext.substr(1));
  auto it = std::lower_bound(systemTypes_.begin(), systemTypes_.end(), wanted,
                             [this](const SystemType& entry, const std::string& key) {
                               return Name(entry.extension, entry.extensionLength) < key;
                             });
  if (it == systemTypes_.end() || Name(it->extension, it->extensionLength) != wanted)
    return std::nullopt;
  return std::string(Name(it->type, it->typeLength));
}

std::string ContentTypes::ExtensionOf(std::string_view filePath) {
  const std::size_t dot = filePath.rfind('.');
  return std::string(dot == std::string_view::npos ? filePath : filePath.substr(dot));
}
