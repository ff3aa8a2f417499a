#include "hits/hit_doc.h"

#include "http/request.h"
#include "platform/ascii.h"
#include "resources/strings.h"

namespace {

constexpr std::uint32_t kFolderAttribute = 0x10;

// A part of a file (206) is a hit of that file as much as the whole is: the record keeps the
// document's status, so that it shows, sorts and merges as the file. The log line, which reads
// the request itself, still tells 206.
int HitStatus(const CRequest& request) {
  return request.runKind == kRunNone && request.status == 206 ? 200 : request.status;
}

}  // namespace

CHitDoc::CHitDoc(const CRequest& request)
    : lastReferer(request.GetHeader("referer")),
      lastUrl(request.url),
      lastHitTime(request.startTime),
      runKind(request.runKind),
      status(HitStatus(request)) {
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
  return std::to_string(hitName.size()) + ':' + platform::LowerAscii(hitName) +
         platform::LowerAscii(folder);
}
