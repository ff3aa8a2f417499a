#pragma once

// The mapping of a request's decoded URL path onto the root folder: containment, the file a
// URL names even when path info follows it, a folder's default file and a program's kind.
// Pure steps over a root and a URL (the file system is only asked for attributes), so that
// tables and the fuzzer call them as the connection does.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"

// What a URL names under the root.
struct UrlTarget {
  int status = 0;        // 400 or 404 when it names nothing to serve, else 0
  std::string filePath;  // the full path of the file or folder, no trailing "/"
  std::uint32_t fileAttributes = 0;
  std::string pathInfo;        // what followed an existing file, from its "/" on
  std::string pathTranslated;  // the path info under the root, when it stays inside
  int runKind = 0;             // the kind asked for, made kRunProgram or kRunLibrary
};

// Resolves the URL under the root. `runKind` is what the request asks for (kRunQuery for a
// query or POST); a file asked to run must have a program or library extension (else 400).
// With `file` given, a URL that names a regular file to serve has it opened there (fd -1
// otherwise): open and fstat tell what a stat would, and the file is served from that open.
UrlTarget ResolveUrl(const std::string& root, const std::string& url, int runKind,
                     platform::OpenedFile* file = nullptr);

// Joins the root and the path and normalises the result lexically into the path: "..", "."
// and repeated "/" in any spelling are resolved before the test, never matched. True when it
// lies inside the root, compared byte for byte.
bool MakeFullPath(const std::string& root, std::string& path);

// Cuts the last "/"-led component off the path and returns it ("/" included); the whole path
// when it holds no "/".
std::string SplitLastComponent(std::string& path);

// The full path of the first entry of the string-table list that exists under the folder as
// a file (not a folder); empty when none does.
std::string FindDefaultFile(const std::string& root, const std::string& folder, int listId);

// kRunProgram or kRunLibrary by the path's extension (letter case ignored), else 0.
int ProgramKind(std::string_view filePath);
