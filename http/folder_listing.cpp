#include "http/folder_listing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "http/path_encoding.h"
#include "platform/ascii.h"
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

std::string Text(int id) { return resources::LoadString(id); }

// Names come from whoever can create files under the root, and the URL from the client, so
// neither may reach the page as markup.
void AppendHtmlEscaped(std::string& out, std::string_view text) {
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
}

// The name as it stands in a link's attribute: percent-encoded for the path, then
// HTML-escaped. Of the bytes a path may carry as they are, only '&' and '\'' mean anything
// in an attribute.
void AppendLinkText(std::string& out, std::string_view path) {
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (!MayStandInPath(byte)) {
      AppendPercentByte(out, byte);
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '\'') {
      out += "&#39;";
    } else {
      out += c;
    }
  }
}

void PadRight(std::string& text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
}

bool IsDotOrDotDot(const std::string& name) { return name == "." || name == ".."; }

// A link that starts "//" names another host, so a run of '/' at the start counts as one.
std::string FolderUrlOf(const std::string& url) {
  std::string folderUrl = url;
  const std::size_t slashes = std::min(folderUrl.find_first_not_of('/'), folderUrl.size());
  if (slashes > 1) folderUrl.erase(0, slashes - 1);
  if (folderUrl.empty() || folderUrl.back() != '/') folderUrl += '/';
  return folderUrl;
}

}  // namespace

CLineFormat::CLineFormat(const std::string& format) {
  Piece piece;
  int nextArgument = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      piece.literal += format[i];
      continue;
    }
    std::size_t j = i + 1;
    bool left = j < format.size() && format[j] == '-';
    if (left) ++j;
    std::size_t width = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9')
      width = width * 10 + static_cast<std::size_t>(format[j++] - '0');
    if (j < format.size() && format[j] == 's') {
      piece.argument = nextArgument++;
      piece.width = width;
      piece.leftAligned = left;
      pieces_.push_back(std::move(piece));
      piece = Piece();
      i = j;
    } else if (j == i + 1 && j < format.size() && format[j] == '%') {
      piece.literal += '%';
      i = j;
    } else {
      piece.literal += '%';
    }
  }
  if (!piece.literal.empty()) pieces_.push_back(std::move(piece));
}

void CLineFormat::Append(std::string& out, const std::string* const* args,
                         std::size_t count) const {
  for (const Piece& piece : pieces_) {
    out += piece.literal;
    if (piece.argument < 0 || static_cast<std::size_t>(piece.argument) >= count) continue;
    const std::string& text = *args[piece.argument];
    std::size_t pad = text.size() < piece.width ? piece.width - text.size() : 0;
    if (!piece.leftAligned) out.append(pad, ' ');
    out += text;
    if (piece.leftAligned) out.append(pad, ' ');
  }
}

CFolderListing::CFolderListing(const std::string& url, const std::string& serverName, bool icons)
    : url_(url),
      serverName_(serverName),
      icons_(icons),
      isRoot_(url == "/"),
      folderUrl_(FolderUrlOf(url)),
      dateFormat_(Text(resources::kListingDateFormat)),
      fileIcon_(icons ? Text(kFileImage) : std::string()),
      folderIcon_(icons ? Text(kFolderImage) : std::string()),
      entryLine_(Text(kEntryLine)) {
  AppendLinkText(linkPrefix_, folderUrl_);
}

bool CFolderListing::ReadFolder(const std::string& folderPath) {
  names_.clear();
  items_.clear();
  // The index counts in 32 bits; names past 4 GiB (some hundred million entries) could not
  // be indexed, and such a folder is not listed rather than listed wrong.
  bool fits = true;
  bool read = folder_.Open(folderPath, [this, &fits](const char* name, bool isFolder) {
    std::size_t length = std::strlen(name);
    if (names_.size() + length + 1 > UINT32_MAX) fits = false;
    if (!fits) return;
    items_.push_back({static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(length),
                      isFolder, name[0] == '.'});
    names_.append(name, length + 1);
  });
  if (!read || !fits) {
    names_.clear();
    items_.clear();
    return false;
  }
  names_.shrink_to_fit();
  items_.shrink_to_fit();
  described_ = false;
  offDevice_ = false;
  // Letter case is folded once for the whole block rather than in every comparison; folded
  // names compare as CompareIgnoringCase compares the names, at the speed of memcmp.
  const std::string folded = platform::LowerAscii(names_);
  const char* names = names_.data();
  const char* keys = folded.data();
  std::sort(items_.begin(), items_.end(), [names, keys](const Item& a, const Item& b) {
    if (a.isFolder != b.isFolder) return a.isFolder;
    int order = std::string_view(keys + a.offset, a.length)
                    .compare(std::string_view(keys + b.offset, b.length));
    if (order != 0) return order < 0;
    return std::string_view(names + a.offset, a.length) <
           std::string_view(names + b.offset, b.length);
  });
  examine_ = true;
  return true;
}

std::vector<std::string> CFolderListing::ShownFolders() const {
  std::vector<std::string> folders;
  for (const Item& item : items_)
    if (item.isFolder && !item.isHidden)
      folders.emplace_back(names_.data() + item.offset, item.length);
  return folders;
}

bool CFolderListing::MayBeKeptTrue() {
  if (!examine_ || folder_.sawLinks()) return false;
  if (!described_) {
    described_ = true;
    if (!folder_.DescribeFileSystem(device_, sendsChanges_)) sendsChanges_ = false;
  }
  return sendsChanges_;
}

bool CFolderListing::KeptTrueByWatches() {
  return MayBeKeptTrue() && stage_ == Stage::kDone && !offDevice_;
}

void CFolderListing::SetEntries(std::vector<ListingEntry> entries) {
  given_ = std::move(entries);
  examine_ = false;
}

std::size_t CFolderListing::Read(char* dest, std::size_t room) {
  std::size_t copied = 0;
  while (copied < room) {
    if (carryPos_ == carry_.size()) {
      carry_.clear();
      carryPos_ = 0;
      if (!ComposeNext()) break;
      continue;
    }
    std::size_t n = std::min(room - copied, carry_.size() - carryPos_);
    std::memcpy(dest + copied, carry_.data() + carryPos_, n);
    carryPos_ += n;
    copied += n;
  }
  return copied;
}

bool CFolderListing::ComposeNext() {
  switch (stage_) {
    case Stage::kHead:
      ComposeHead();
      stage_ = Stage::kEntries;
      return true;
    case Stage::kEntries: {
      if (next_ == (examine_ ? items_.size() : given_.size())) {
        stage_ = Stage::kTail;
        return true;
      }
      std::size_t index = next_++;
      if (!examine_) {
        lines_ += WriteListingEntry(carry_, given_[index]);
        return true;
      }
      const Item& item = items_[index];
      if (item.isHidden) return true;
      // The look-up happens as the line is written, so that the sizes and times are those
      // of the moment the client reads them, and a hidden entry costs none.
      const char* name = names_.data() + item.offset;
      platform::FolderEntryInfo info;
      if (!folder_.Examine(name, info)) return true;  // vanished since the folder was read
      if (info.device != device_) offDevice_ = true;
      current_.name.assign(name, item.length);
      current_.isFolder = item.isFolder;
      current_.size = item.isFolder ? 0 : info.size;
      current_.modified = info.modified;
      lines_ += WriteListingEntry(carry_, current_);
      return true;
    }
    case Stage::kTail:
      ComposeTail();
      stage_ = Stage::kDone;
      return true;
    case Stage::kDone:
      break;
  }
  return false;
}

void CFolderListing::ComposeHead() {
  carry_ = Text(kPageStart);
  AppendHtmlEscaped(carry_, "http://" + serverName_ + url_);
  carry_ += Text(kTitleEnd);
  if (isRoot_) carry_ += Text(kRootExplanation);
  carry_ += resources::FormatString(kHeading, icons_ ? Text(kBlankImage).c_str() : "");
}

void CFolderListing::ComposeTail() {
  if (lines_ == 0) carry_ += Text(kEmpty);
  carry_ += Text(kListEnd);
  if (!isRoot_)
    carry_ += resources::FormatString(kParentLink, icons_ ? Text(kPrevImage).c_str() : "");
  carry_ += "\r\n";
}

std::string ListingSizeText(const ListingEntry& entry) {
  if (entry.isFolder) return "  Folder";
  if ((entry.size >> 32) != 0) return "   &gt; 4GB";
  if (entry.size < 1024) return "    &lt; 1K";
  // "%7dK" of the whole KiB: at most 4194303, so seven digits always fill the width.
  std::string text = std::to_string(entry.size / 1024);
  text.insert(0, 7 - text.size(), ' ');
  text += 'K';
  return text;
}

int CFolderListing::WriteListingEntry(std::string& out, const ListingEntry& entry) {
  if (IsDotOrDotDot(entry.name) || entry.isHidden) return 0;
  // Each time is converted on its own: one offset for the whole page would misstate the
  // entries on the other side of a change to or from daylight saving time. The C library
  // loads the zone once; what is left per entry is the arithmetic.
  std::tm fields{};
  time_ = platform::ToLocal(entry.modified, fields)
              ? platform::FormatTime(fields, dateFormat_.c_str())
              : std::string();
  size_ = ListingSizeText(entry);
  link_ = linkPrefix_;
  AppendLinkText(link_, entry.name);
  // The column widths count the characters a reader sees, so padding comes before escaping;
  // the padded texts then already fill the widths the line's format asks for.
  PadRight(time_, 15);
  name_.clear();
  AppendHtmlEscaped(name_, entry.name.empty() ? std::string_view(" ") : entry.name);
  const std::string& icon = entry.isFolder ? folderIcon_ : fileIcon_;
  const std::string* args[] = {&time_, &size_, &link_, &icon, &name_};
  entryLine_.Append(out, args, std::size(args));
  return 1;
}

int WriteListingEntry(std::string& out, const ListingEntry& entry, const std::string& folderUrl,
                      bool icons) {
  return CFolderListing(folderUrl, std::string(), icons).WriteListingEntry(out, entry);
}

std::string WriteFolderListing(const std::string& url, const std::string& serverName, bool icons,
                               const std::vector<ListingEntry>& entries) {
  CFolderListing listing(url, serverName, icons);
  listing.SetEntries(entries);
  std::string page;
  char piece[4096];
  while (std::size_t n = listing.Read(piece, sizeof piece)) page.append(piece, n);
  return page;
}
