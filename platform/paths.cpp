/*
 * Treats paths mostly as text: GetFullPathName resolves components without looking them up, asking
 * only for the current folder when the path is relative, and HiddenAttribute judges by names
 * alone. GetFileAttributes adds a stat, so it needs an existing path. The root is matched as a
 * plain prefix, so path and root must be written in the same full form.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace platform {

std::string CurrentFolder() {
  std::string buffer(kMaxPath, '\0');
  if (!getcwd(buffer.data(), buffer.size())) return "/";
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

bool GetFullPathName(std::string_view path, std::string& out) {
  std::string joined;
  if (path.empty() || path[0] != '/') {
    joined = CurrentFolder();
    joined += '/';
  }
  joined += path;

  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the top there is nothing left to remove, so the ".." is dropped: "/a/../../b" becomes
      // "/b".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string result;
  for (std::string_view part : parts) {
    result += '/';
    result += part;
  }
  bool trailing = !joined.empty() && joined.back() == '/';
  if (result.empty() || trailing) result += '/';
  // At most 4095 characters pass, which leaves room for a terminating NUL; on failure out keeps
  // its old value.
  if (result.size() >= kMaxPath) return false;
  out = std::move(result);
  return true;
}

std::uint32_t GetFileAttributes(const std::string& path, std::string_view root) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return INVALID_FILE_ATTRIBUTES;
  std::uint32_t bits = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
  bits |= HiddenAttribute(path, root);
  return bits ? bits : FILE_ATTRIBUTE_NORMAL;
}

std::uint32_t HiddenAttribute(std::string_view path, std::string_view root) {
  // Below the root every component counts; elsewhere only the last one.
  std::string_view below(path);
  // The match must end at a component boundary: with root "/srv/www", "/srv/www/a" lies below it
  // but "/srv/www2" does not.
  bool underRoot = !root.empty() && below.substr(0, root.size()) == root &&
                   (below.size() == root.size() || below[root.size()] == '/' || root.back() == '/');
  if (underRoot) {
    below.remove_prefix(root.size());
  } else {
    while (below.size() > 1 && below.back() == '/') below.remove_suffix(1);
    std::size_t slash = below.rfind('/');
    if (slash != std::string_view::npos) below.remove_prefix(slash + 1);
  }
  while (!below.empty()) {
    std::size_t slash = below.find('/');
    std::string_view part = below.substr(0, slash);
    below = slash == std::string_view::npos ? std::string_view() : below.substr(slash + 1);
    // The size test lets a lone "." through as not hidden, while a name such as "..." counts as
    // hidden.
    if (part.size() > 1 && part[0] == '.' && part != "..") return FILE_ATTRIBUTE_HIDDEN;
  }
  return 0;
}

bool FolderExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void AppendToPath(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
}

}  // namespace platform
