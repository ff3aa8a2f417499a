// URL decoding and the containment of a resolved path in the root folder: whatever the URL,
// a path that counts as inside the root starts with the root and has no "." or ".." left.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/request.h"
#include "platform/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  std::string decoded = UrlDecode(url, false);
  if (decoded.size() > url.size()) std::abort();
  const std::string root = "/srv/www";
  std::string full;
  if (!platform::GetFullPathName(root + decoded, full)) return 0;
  bool inside = full.compare(0, root.size(), root) == 0 &&
                (full.size() == root.size() || full[root.size()] == '/');
  if (inside) {
    if (full.find("/../") != std::string::npos || full.find("/./") != std::string::npos)
      std::abort();
    if (full.size() >= 3 && full.compare(full.size() - 3, 3, "/..") == 0) std::abort();
    if (full.find("//") != std::string::npos) std::abort();
  }
  return 0;
}
