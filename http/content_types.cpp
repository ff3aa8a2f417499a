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

// Calls take(type, extension) for each extension of each line of `text`, in the file's order.
template <typename Take>
void EachSystemType(std::string_view text, Take take) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    line = line.substr(0, line.find('#'));
    std::size_t at = 0;
    const std::string_view type = NextWord(line, at);
    if (type.empty()) continue;
    for (std::string_view ext = NextWord(line, at); !ext.empty(); ext = NextWord(line, at))
      take(type, ext);
  }
}

}  // namespace

// Each line is "type ext1 ext2 ..."; '#' starts a comment. When two lines name the same
// extension the first one is kept. Read without streams: they would set up the C++ locale
// machinery, about half a megabyte of memory for the life of the server. The table is
// counted first and then filled, so that it is allocated once at its size: grown by doubling
// and shrunk after, it left the heap with the pieces for good.
void ContentTypes::LoadSystemTable(const std::string& path) {
  std::string text;
  if (platform::ReadWholeFile(path, text) != platform::ReadResult::kRead) return;
  std::size_t bytes = 0, entries = 0;
  std::string_view lastType;
  EachSystemType(text, [&](std::string_view type, std::string_view ext) {
    if (type.data() != lastType.data()) bytes += type.size();
    lastType = type;
    bytes += ext.size();
    ++entries;
  });
  names_.reserve(bytes);
  systemTypes_.reserve(entries);
  lastType = {};
  std::uint32_t typeAt = 0;
  EachSystemType(text, [&](std::string_view type, std::string_view ext) {
    if (type.data() != lastType.data()) {
      typeAt = static_cast<std::uint32_t>(names_.size());
      names_ += type;
    }
    lastType = type;
    const auto extAt = static_cast<std::uint32_t>(names_.size());
    names_ += platform::LowerAscii(ext);
    systemTypes_.push_back({extAt, static_cast<std::uint32_t>(ext.size()), typeAt,
                            static_cast<std::uint32_t>(type.size())});
  });
  // Sorted by extension, and by place in the file among equal ones (a later line's names lie
  // further on in names_), so that the first line's stays; std::sort needs no buffer.
  std::sort(systemTypes_.begin(), systemTypes_.end(),
            [this](const SystemType& a, const SystemType& b) {
              const std::string_view left = Name(a.extension, a.extensionLength);
              const std::string_view right = Name(b.extension, b.extensionLength);
              return left != right ? left < right : a.extension < b.extension;
            });
  auto last = std::unique(
      systemTypes_.begin(), systemTypes_.end(), [this](const SystemType& a, const SystemType& b) {
        return Name(a.extension, a.extensionLength) == Name(b.extension, b.extensionLength);
      });
  systemTypes_.erase(last, systemTypes_.end());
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
