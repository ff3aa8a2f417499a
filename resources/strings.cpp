#include "resources/strings.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <utility>

namespace resources {
namespace {

struct Entry {
  int id;
  // Points to a string literal, which lives as long as the program. Some texts hold several parts
  // joined by '\n'.
  const char* text;
};

// Sorted by number, so that a lookup is a binary search.
constexpr Entry kTable[] = {
    {101, "Hit Name"},
    {102, "In Folder"},
    {103, "#Hits"},
    {104, "Time Last Hit"},
    {105, "Last Refered By"},
    {106, "Last URL"},
    {110, "The specified root directory either does not exists or is not a directory."},
    {200, "200 OK"},
    {201, "201 Created"},
    {202, "202 Accepted"},
    {204, "204 No Content"},
    {206, "206 Partial Content"},
    {301, "301 Moved Permanently"},
    {302, "302 Redirection"},
    {304, "304 Not Modified"},
    {400, "400 Bad Request"},
    {401, "401 Unauthorized"},
    {403, "403 Forbidden"},
    {404, "404 Not Found"},
    {416, "416 Range Not Satisfiable"},
    {500, "500 Internal Server Error"},
    {501, "501 Not Implemented"},
    {502, "502 Bad Gateway"},
    {503, "503 Service Unavailable"},
    {504, "504 Gateway Timeout"},
    {1000, "Can't start server!"},
    {1001, "%s (Error! Not Listening!)"},
    {1002,
     "Port %d is already in use!\n\nMake sure there is no other applications or instances of "
     "Tolvan Personal Web Server running that are already bound to that port."},
    {1003,
     "Can't listen on port %d!\n\nMake sure the TCP/IP transport is set up correctly and that no "
     "other applications are already listening on that port."},
    {32771, "View hit documents as large icons"},
    {32772, "View hit documents as small icons"},
    {32773, "View hit documents in a list"},
    {32774, "View details of hit documents"},
    {32775, "Clear view of all hit documents; reset all counts"},
    {32776, "Edit the server configuration options"},
    {32780, "Edit this document"},
    {32781, "Open this document"},
    {32783, "Clear this item from the server's tracking view"},
    {32787, "Restart the server listen connection"},
    {40001, "Open the served root folder in the web browser"},
    {57344, "Tolvan Personal Web Server"},
    {57345, "Waiting for web accesses..."},
    {57347, "%m/%d/%y %H:%M:%S"},
    {57348, "Server Options"},
    {57349, "%m/%d/%y %H:%M"},
    {57352, "%a, %d %b %Y %H:%M:%S GMT"},
    {57353, "L5-TLV-HTTPS/1.0"},
    {57356, "%s (http://%s:%d)"},
    {57359, "%s (http://%s)"},
    {57360, "Uptime: 00h 00m"},
    {57361, "Uptime: %Hh %Mm"},
    {57362, "Uptime: %Dd %Hh %Mm"},
    {57648, "<html><h1>"},
    {57649, "</h1><p>\n"},
    {57650, "<pre> Last Modified       Size %sName\n<hr>\n"},
    {57651, " %-15s %s <a href=\"%s\">%s%-1s</a>\n"},
    {57652,
     "The URL specified is a folder that does not contain a default document or application. The "
     "following is a listing of what documents and subfolders it does have; please select "
     "one:<p>\n"},
    {57653, "<hr><h3><a href=\".\">%s Parent Folder</a></h3>\n"},
    {57654, "<strong>empty</strong>\n"},
    {57656, "</pre>\n"},
    {57657,
     "<img src=\"/TolvanGraphics/Blank.gif\" align=bottom alt=\"     \" border=0 width=16 "
     "height=16>"},
    {57658,
     "<img src=\"/TolvanGraphics/File.gif\" align=bottom alt=\"     \" border=0 width=16 "
     "height=16>"},
    {57659,
     "<img src=\"/TolvanGraphics/Folder.gif\" align=bottom alt=\"     \" border=0 width=16 "
     "height=16>"},
    {57660,
     "<img src=\"/TolvanGraphics/Prev.gif\" align=bottom alt=\"     \" border=0 width=16 "
     "height=16>"},
    {57664, "Display program information, version number and copyright\nAbout"},
    {57665, "Quit the server; no longer provide HTTP service"},
    {59143, "Uptime: 999d 99h 99m"},
    {59393, "Show or hide the status bar\nToggle StatusBar"},
    {61403, "Version "},
    {61450, "default.html\ndefault.htm\nindex.html\nindex.htm"},
    {61451, "default.exe\ndefault.bat"},
    {61452, "bat\nexe"},
    {61453, "dll"},
};

// Runs at compile time. The test is >= and not >, so a number used twice also stops the build; the
// search would otherwise only ever reach the first of the two.
constexpr bool IsSorted() {
  for (std::size_t i = 1; i < std::size(kTable); ++i)
    if (kTable[i - 1].id >= kTable[i].id) return false;
  return true;
}
static_assert(IsSorted(), "the string table must stay sorted by number");

}  // namespace

// Returns null for a number that is not in the table. The pointer leads into static storage, so
// the caller must not free it.
const char* FindString(int id) {
  auto it = std::lower_bound(std::begin(kTable), std::end(kTable), id,
                             [](const Entry& e, int key) { return e.id < key; });
  // lower_bound gives the first entry not below id, which need not be a match: 112 lands on 116
  // and yields null. A number above 61453 gives the end, which must be ruled out before it is
  // dereferenced.
  return (it != std::end(kTable) && it->id == id) ? it->text : nullptr;
}

std::string LoadString(int id) {
  const char* text = FindString(id);
  // A std::string must not be built from a null pointer, so an unknown number becomes an empty
  // string. Callers that need to notice a missing entry have to use FindString.
  return text ? text : "";
}

std::string FormatString(int id, ...) {
  const char* format = FindString(id);
  if (!format) return {};
  va_list args;
  va_start(args, id);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (length > 0) {
    out.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(length));
  }
  va_end(args);
  return out;
}

// Keeps empty pieces and the order of the text. The result has at least one element: an unknown
// number gives a list holding one empty string, not an empty list.
std::vector<std::string> LoadList(int id) {
  std::vector<std::string> entries;
  std::string text = LoadString(id);
  std::size_t start = 0;
  // With <=, a text that ends in '\n' still yields its last, empty piece.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    entries.push_back(text.substr(start, end - start));
    // Steps over the separator. For "bat\nexe" (size 7) start goes 0, 4, 8; after the last piece
    // it is past the size, which ends the loop.
    start = end + 1;
  }
  return entries;
}

}  // namespace resources
