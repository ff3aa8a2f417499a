#include "http/folder_listing.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/ascii.h"
#include "platform/files.h"
#include "resources/strings.h"

namespace {

enum ListingText : int {
  kPageStart = 57648,
  kTitleEnd = 57649,
  kHeading = 57650,
  kEntryLine = 57651,
  kRootExplanation = 57652,
  kParentLink = 57653,
  kEmpty = 57654,
  kListEnd = 57656,
  kBlankImage = 57657,
  kFileImage = 57658,
  kFolderImage = 57659,
  kPrevImage = 57660,
};

// printf into a string; the formats are the string table's own texts.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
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

std::string Text(int id) { return resources::LoadString(id); }

// Names come from whoever can create files under the root, and the URL from the client, so
// neither may reach the page as markup.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// RFC 3986 section 3.3: a path segment may carry the unreserved characters, the sub-delims,
// ':' and '@'; '/' separates the segments. Everything else, '%' included, must be encoded
// so that the browser asks for exactly the name on disk.
bool MayStandInPath(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
}

std::string PercentEncodePath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (MayStandInPath(byte)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// printf's "%-Ns": the text padded with blanks on the right to at least width characters.
std::string PadRight(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

bool ListsBefore(const ListingEntry& a, const ListingEntry& b) {
  if (a.isFolder != b.isFolder) return a.isFolder;
  int order = platform::CompareIgnoringCase(a.name, b.name);
  return order != 0 ? order < 0 : a.name < b.name;
}

bool IsDotOrDotDot(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

bool EnumerateFolder(const std::string& folderPath, std::vector<ListingEntry>& out) {
  out.clear();
  std::vector<platform::FolderEntry> found;
  if (!platform::ReadFolder(folderPath, found)) return false;
  out.reserve(found.size());
  for (platform::FolderEntry& item : found) {
    ListingEntry entry;
    entry.isHidden = item.name[0] == '.';
    entry.name = std::move(item.name);
    entry.isFolder = item.isFolder;
    entry.size = item.size;
    entry.modified = item.modified;
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(), ListsBefore);
  return true;
}

std::string ListingSizeText(const ListingEntry& entry) {
  if (entry.isFolder) return "  Folder";
  if ((entry.size >> 32) != 0) return "   &gt; 4GB";
  if (entry.size < 1024) return "    &lt; 1K";
  return Format("%7dK", static_cast<int>(entry.size / 1024));
}

int WriteListingEntry(std::string& out, const ListingEntry& entry, const std::string& folderUrl,
                      bool icons) {
  if (IsDotOrDotDot(entry.name) || entry.isHidden) return 0;
  std::string time =
      platform::FormatLocal(entry.modified, Text(resources::kListingDateFormat).c_str());
  std::string icon = icons ? Text(entry.isFolder ? kFolderImage : kFileImage) : std::string();
  std::string link = HtmlEscape(PercentEncodePath(folderUrl + entry.name));
  // The column widths count the characters a reader sees, so padding comes before escaping;
  // the padded texts then already fill the widths the line's format asks for.
  std::string name = HtmlEscape(PadRight(entry.name, 1));
  out += Format(Text(kEntryLine).c_str(), PadRight(time, 15).c_str(),
                ListingSizeText(entry).c_str(), link.c_str(), icon.c_str(), name.c_str());
  return 1;
}

std::string WriteFolderListing(const std::string& url, const std::string& serverName, bool icons,
                               const std::vector<ListingEntry>& entries) {
  const bool isRoot = url == "/";
  // A link that starts "//" names another host, so a run of '/' at the start counts as one.
  std::string folderUrl = url;
  const std::size_t slashes = std::min(folderUrl.find_first_not_of('/'), folderUrl.size());
  if (slashes > 1) folderUrl.erase(0, slashes - 1);
  if (folderUrl.empty() || folderUrl.back() != '/') folderUrl += '/';

  std::string out = Text(kPageStart);
  out += HtmlEscape("http://" + serverName + url);
  out += Text(kTitleEnd);
  if (isRoot) out += Text(kRootExplanation);
  out += Format(Text(kHeading).c_str(), icons ? Text(kBlankImage).c_str() : "");
  int lines = 0;
  for (const ListingEntry& entry : entries)
    lines += WriteListingEntry(out, entry, folderUrl, icons);
  if (lines == 0) out += Text(kEmpty);
  out += Text(kListEnd);
  if (!isRoot) out += Format(Text(kParentLink).c_str(), icons ? Text(kPrevImage).c_str() : "");
  out += "\r\n";
  return out;
}
