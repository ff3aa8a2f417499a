/*
 * Turns a decoded URL into a path under the root and decides whether it names a file, a folder, a
 * program or nothing. ResolveUrl first has MakeFullPath normalise and contain the path, then opens
 * or stats it, and climbs towards the root when nothing is there, collecting the tail as path
 * info. The extension decides last whether a request to run something is allowed. A non-zero
 * status means the other fields may be unfilled, so it has to be looked at first.
 */
#include "http/url_resolution.h"

#include <cerrno>

#include "http/request.h"
#include "platform/ascii.h"
#include "platform/paths.h"
#include "resources/strings.h"

namespace {

bool InList(std::string_view extension, int listId) {
  for (const std::string& entry : resources::LoadList(listId))
    if (platform::SameIgnoringCase(entry, extension)) return true;
  return false;
}

}  // namespace

UrlTarget ResolveUrl(const std::string& root, const std::string& url, int runKind,
                     platform::OpenedFile* file) {
  UrlTarget target;
  target.runKind = runKind;
  std::string path = url;
  // A decoded NUL names no file: no path can hold one.
  if (path.find('\0') != std::string::npos || !MakeFullPath(root, path)) {
    target.status = 400;
    return target;
  }
  // Only what is served as a file is opened: a folder, a program, a request to run and a
  // hidden name are told by a stat, since none of them is read here.
  bool serveAsFile = file && runKind == kRunNone && !url.empty() && url.back() != '/' &&
                     ProgramKind(path) == kRunNone && !platform::HiddenAttribute(path, root);
  platform::OpenResult opened =
      serveAsFile ? platform::OpenRegularFile(path, *file) : platform::OpenResult::kFailed;
  // kFailed also stands for an open that was never tried, so serveAsFile is tested before errno,
  // which would otherwise be left from an earlier call. Any other outcome falls through to the
  // stat.
  if (opened == platform::OpenResult::kOpened)
    target.fileAttributes = platform::FILE_ATTRIBUTE_NORMAL;
  else if (serveAsFile && opened == platform::OpenResult::kFailed &&
           (errno == ENOENT || errno == ENOTDIR))
    target.fileAttributes = platform::INVALID_FILE_ATTRIBUTES;  // a stat would fail the same
  else
    target.fileAttributes = platform::GetFileAttributes(path, root);
  std::string pathInfo;
  if (target.fileAttributes == platform::INVALID_FILE_ATTRIBUTES) {
    // Look for an existing file further up; what follows it is the path info.
    bool found = false;
    // With root "/srv" and URL "/x.cgi/a/b", where only x.cgi exists, this takes "/b", the loop
    // adds "/a" in front, and the climb stops at "/srv/x.cgi" with path info "/a/b".
    pathInfo = SplitLastComponent(path);
    while (!path.empty()) {
      target.fileAttributes = platform::GetFileAttributes(path, root);
      if (target.fileAttributes != platform::INVALID_FILE_ATTRIBUTES) {
        // The first thing that exists ends the climb. If it is a folder, the missing name below it
        // is a 404, not path info.
        found = !(target.fileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY);
        break;
      }
      pathInfo = SplitLastComponent(path) + pathInfo;
    }
    if (!found) {
      target.status = 404;
      return target;
    }
  }
  // The size test keeps a path that is just "/" from becoming empty.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  target.filePath = path;
  if (!pathInfo.empty()) {
    target.pathInfo = pathInfo;
    std::string translated = pathInfo;
    if (MakeFullPath(root, translated)) target.pathTranslated = translated;
  }
  // A folder keeps the run kind asked for and status 0, and a program requested with kRunNone
  // keeps kRunNone.
  if (!(target.fileAttributes & platform::FILE_ATTRIBUTE_DIRECTORY) && runKind != kRunNone) {
    int kind = ProgramKind(target.filePath);
    if (kind == kRunNone)
      target.status = 400;
    else
      target.runKind = kind;
  }
  return target;
}

bool MakeFullPath(const std::string& root, std::string& path) {
  std::string full;
  // The path is overwritten even when the containment test below then fails, so a caller must not
  // use it after false.
  if (!platform::GetFullPathName(root + path, full)) return false;
  path = full;
  if (path.compare(0, root.size(), root) != 0) return false;
  if (path.size() == root.size()) return true;
  // A matching prefix is not enough: under root "/srv/www", "/srv/www2/a" passes the compare but
  // has "2" where a "/" must follow. Root "/" already ends in its slash, so the next byte is part
  // of a name.
  return path[root.size()] == '/' || root == "/";
}

std::string SplitLastComponent(std::string& path) {
  if (path.empty()) return {};
  std::size_t slash = path.rfind('/');
  // Without a slash the whole path is cut, so each call on a non-empty path shortens it and
  // ResolveUrl's loop ends.
  if (slash == std::string::npos) slash = 0;
  std::string last = path.substr(slash);
  path.erase(slash);
  return last;
}

std::string FindDefaultFile(const std::string& root, const std::string& folder, int listId) {
  // The list's order is the order of preference, and a folder bearing a listed name is passed
  // over.
  for (const std::string& entry : resources::LoadList(listId)) {
    std::string candidate = folder;
    platform::AppendToPath(candidate, entry);
    std::uint32_t bits = platform::GetFileAttributes(candidate, root);
    if (bits != platform::INVALID_FILE_ATTRIBUTES && !(bits & platform::FILE_ATTRIBUTE_DIRECTORY))
      return candidate;
  }
  return {};
}

int ProgramKind(std::string_view filePath) {
  std::size_t dot = filePath.rfind('.');
  if (dot == std::string_view::npos) return kRunNone;
  std::string_view extension = filePath.substr(dot + 1);
  // The program list is asked first, so an extension in both lists counts as a program.
  if (InList(extension, resources::kProgramExtensions)) return kRunProgram;
  if (InList(extension, resources::kLibraryExtensions)) return kRunLibrary;
  return kRunNone;
}
