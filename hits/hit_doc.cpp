#include "hits/hit_doc.h"

#include "http/request.h"
#include "resources/strings.h"

namespace {

constexpr std::uint32_t kFolderAttribute = 0x10;

char FoldChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string FoldCase(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = FoldChar(c);
  return out;
}

int CompareNoCase(const std::string& a, const std::string& b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(FoldChar(a[i]));
    auto y = static_cast<unsigned char>(FoldChar(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

CHitDoc::CHitDoc(const CRequest& request)
    : lastReferer(request.GetHeader("referer")),
      lastUrl(request.url),
      lastHitTime(request.startTime),
      runKind(request.runKind),
      status(request.status) {
  // A served file or folder, and a program whose output is still to come, are named after
  // their path; every other outcome is named after its status text.
  if (status == 200 || (status == 0 && runKind != 0)) {
    isFolder = (request.fileAttributes & kFolderAttribute) ? 1 : 0;
    SetFromPath(request.filePath);
  } else if (status >= 100 && status <= 599) {
    // A status here is one of the server's own answers, whose texts the string table keeps
    // under their numbers; a number outside HTTP's range is no status and names nothing.
    hitName = resources::LoadString(status);
  }
}

void CHitDoc::SetFromPath(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  folder = path.substr(0, slash + 1);
  hitName = path.substr(slash + 1);
}

std::string CHitDoc::IdentityKey() const {
  // The name's length goes first so that no split of the same bytes between name and folder
  // can produce the same key.
  return std::to_string(hitName.size()) + ':' + FoldCase(hitName) + FoldCase(folder);
}
