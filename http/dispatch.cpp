// Dispatch of a complete request: the method rules, the mapping of the URL onto the root
// folder, default documents and programs, and the hand-over to the file responder or the
// CGI gateway. Every request reaches the document at the end, whatever its outcome.

#include "http/escape.h"
#include "http/request.h"
#include "http/request_socket.h"
#include "http/server_context.h"
#include "platform/ascii.h"
#include "platform/paths.h"
#include "resources/strings.h"

namespace {

// Equal without regard to ASCII case (methods and extensions).
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return platform::SameIgnoringCase(a, b);
}

}  // namespace

bool CRequestSocket::DispatchRequest() {
  RecordPeerAddress();

  bool cgiStarted = false;
  const std::string& method = request->method;
  if ((EqualsNoCase(method, "GET") || EqualsNoCase(method, "HEAD")) &&
      request->contentLength == 0) {
    bool head = EqualsNoCase(method, "HEAD");
    ResolveUrl();
    if (request->status == 0) {
      if (request->runKind != kRunNone) {
        cgiStarted = StartCgi();
      } else if (head) {
        StartFileResponse();
        CloseFile();  // the same header block as for GET, and no body
      } else if (StartFileResponse()) {
        StartBody();
      }
    }
  } else if (EqualsNoCase(method, "POST") && request->contentLength > 0) {
    request->runKind = kRunQuery;
    ResolveUrl();
    if (request->status == 0) cgiStarted = StartCgi();
  } else {
    SendError(501);
  }
  document->AddRequest(request.get());
  return cgiStarted;
}

void CRequestSocket::ResolveUrl() {
  std::string path = request->url;
  if (path.find('\0') != std::string::npos) {
    SendError(400);  // a decoded NUL names no file: no path can hold one
    return;
  }
  if (!MakeFullPath(path)) {
    SendError(400);
    return;
  }
  const std::string& root = document->rootFolder;
  request->fileAttributes = platform::GetFileAttributes(path, root);
  std::string pathInfo;
  if (request->fileAttributes == platform::INVALID_FILE_ATTRIBUTES) {
    // Look for an existing file further up; what follows it is the path info.
    bool found = false;
    pathInfo = SplitLastComponent(path);
    while (!path.empty()) {
      request->fileAttributes = platform::GetFileAttributes(path, root);
      if (request->fileAttributes != platform::INVALID_FILE_ATTRIBUTES) {
        found = !(request->fileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY);
        break;
      }
      pathInfo = SplitLastComponent(path) + pathInfo;
    }
    if (!found) {
      SendError(404);
      return;
    }
  }
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  request->filePath = path;
  if (!pathInfo.empty()) {
    request->pathInfo = pathInfo;
    std::string translated = pathInfo;
    if (MakeFullPath(translated)) request->pathTranslated = translated;
  }
  if (request->fileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
    if (!TryDefaultFiles(resources::kDefaultDocuments, false))
      TryDefaultFiles(resources::kDefaultApplications, true);
  } else if (request->runKind != kRunNone && !CheckExecutable()) {
    SendError(400);
  }
}

bool CRequestSocket::MakeFullPath(std::string& path) const {
  // The joined path is normalised lexically and then compared byte for byte with the root:
  // "..", "." and repeated "/" in any spelling are resolved before the test, never matched.
  const std::string& root = document->rootFolder;
  std::string full;
  if (!platform::GetFullPathName(root + path, full)) return false;
  path = full;
  if (path.compare(0, root.size(), root) != 0) return false;
  if (path.size() == root.size()) return true;
  return path[root.size()] == '/' || root == "/";
}

std::string CRequestSocket::SplitLastComponent(std::string& path) {
  if (path.empty()) return {};
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) slash = 0;
  std::string last = path.substr(slash);
  path.erase(slash);
  return last;
}

bool CRequestSocket::TryDefaultFiles(int listId, bool appendQueryMark) {
  for (const std::string& entry : resources::LoadList(listId)) {
    std::string candidate = request->filePath;
    platform::AppendToPath(candidate, entry);
    std::uint32_t bits = platform::GetFileAttributes(candidate, document->rootFolder);
    if (bits != platform::INVALID_FILE_ATTRIBUTES && !(bits & platform::FILE_ATTRIBUTE_DIRECTORY)) {
      MakeAbsoluteUrl(candidate);
      if (appendQueryMark) candidate += '?';
      StartResponse(302);
      // A folder's name may hold CR or LF; written as they are they would end the header.
      AddHeader("Location", EscapeControlBytes(candidate));
      AppendOutput("\r\n");
      return true;
    }
  }
  return false;
}

bool CRequestSocket::CheckExecutable() {
  std::size_t dot = request->filePath.rfind('.');
  if (dot == std::string::npos) return false;
  std::string_view extension = std::string_view(request->filePath).substr(dot + 1);
  return MatchExtension(extension, resources::kProgramExtensions, kRunProgram) ||
         MatchExtension(extension, resources::kLibraryExtensions, kRunLibrary);
}

bool CRequestSocket::MatchExtension(std::string_view extension, int listId, int kind) {
  for (const std::string& entry : resources::LoadList(listId)) {
    if (EqualsNoCase(entry, extension)) {
      request->runKind = kind;
      return true;
    }
  }
  return false;
}
