/*
 * Expands "~" alone or before '/', so "~name" stays literal, then makes the path full and drops
 * one trailing '/'.
 */
#include "ui/root_path.h"

#include "platform/files.h"
#include "platform/paths.h"

namespace ui {

std::string FullFolderPath(const std::string& typed) {
  std::string path = typed;
  if (path == "~" || path.rfind("~/", 0) == 0) path = platform::HomeFolder() + path.substr(1);
  std::string full;
  if (!platform::GetFullPathName(path, full)) return {};
  if (full.size() > 1 && full.back() == '/') full.pop_back();
  return full;
}

}  // namespace ui
