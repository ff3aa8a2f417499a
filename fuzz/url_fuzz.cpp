// URL decoding and the containment of a resolved path in the root folder, through the
// server's own MakeFullPath: whatever the URL, a path that counts as inside the root starts
// with the root and has no "." or ".." or "//" left.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/request.h"
#include "http/url_resolution.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  std::string decoded = UrlDecode(url, false);
  if (decoded.size() > url.size()) std::abort();
  for (const std::string root : {"/srv/www", "/"}) {
    std::string path = decoded;
    if (!MakeFullPath(root, path)) continue;
    if (path.compare(0, root.size(), root) != 0) std::abort();
    if (root != "/" && path.size() > root.size() && path[root.size()] != '/') std::abort();
    if (path.find("/../") != std::string::npos || path.find("/./") != std::string::npos)
      std::abort();
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0) std::abort();
    if (path.find("//") != std::string::npos) std::abort();
  }
  return 0;
}
