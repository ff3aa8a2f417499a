#pragma once

// The generated HTML page for a folder that has no default document or application: one
// preformatted line per visible entry with its last-modified time, its size and a link. The
// page is composed a line at a time as its reader asks for more, so that a client that reads
// slowly holds the folder's sorted names on the server, never the page.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/folder_reader.h"

struct ListingEntry {
  std::string name;
  bool isFolder = false;
  bool isHidden = false;
  unsigned long long size = 0;
  platform::TimeValue modified = 0;
};

// A printf format of the string table whose conversions are "%s" (with "-" and a width) and
// "%%", taken apart once so that a listing's lines are put together without printf. Other
// conversions are copied as they stand.
class CLineFormat {
 public:
  explicit CLineFormat(const std::string& format);
  void Append(std::string& out, const std::string* const* args, std::size_t count) const;

 private:
  struct Piece {
    std::string literal;
    int argument = -1;  // the literal alone when negative
    std::size_t width = 0;
    bool leftAligned = false;
  };
  std::vector<Piece> pieces_;
};

class CFolderListing {
 public:
  // url is the request's decoded URL path: the title, and the base of the links.
  CFolderListing(const std::string& url, const std::string& serverName, bool icons);

  // Reads the folder's names (links followed) and orders them: folders first, then files,
  // each group by name without regard to case, ties by exact bytes. An entry's size and time
  // are looked up when its line is composed, and an entry that has vanished by then is left
  // out. False when the folder cannot be read.
  bool ReadFolder(const std::string& folderPath);
  // Lists these entries instead, with the sizes and times they carry, in the order given.
  void SetEntries(std::vector<ListingEntry> entries);

  // Copies the next bytes of the page, at most room of them, to dest and returns how many;
  // 0 once the whole page has been read. Beyond what it hands out, it holds at most one
  // composed line.
  std::size_t Read(char* dest, std::size_t room);
  // Composed bytes not yet handed out: never more than the rest of one line.
  std::size_t heldBack() const { return carry_.size() - carryPos_; }

  // The entries ReadFolder found, hidden ones included.
  std::size_t entryCount() const { return items_.size(); }
  // The names of the subfolders the page shows.
  std::vector<std::string> ShownFolders() const;
  // Once the folder has been read: whether the page may be kept true by watches at all (no
  // entry is a link, and the file system tells inotify of its changes).
  // The folder's file system is looked at here, the first time, and only for a page that may
  // be kept: before the page is composed, which then notes an entry on another one.
  bool MayBeKeptTrue();
  // Once the whole page has been read: whether watches of the folder and of the subfolders
  // it shows see every change that would change the page. Not when an entry was a link or
  // lay on another file system, nor when the folder's own file system does not tell inotify
  // of its changes.
  bool KeptTrueByWatches();

  // Appends the listing line of one entry to out and returns 1, or returns 0 and appends
  // nothing when the entry is hidden or is "." or "..".
  int WriteListingEntry(std::string& out, const ListingEntry& entry);

 private:
  enum class Stage { kHead, kEntries, kTail, kDone };
  // Composes the next part of the page into carry_ (which may stay empty when an entry is
  // left out); false once the page is complete.
  bool ComposeNext();
  void ComposeHead();
  void ComposeTail();

  std::string url_;
  std::string serverName_;
  bool icons_;
  bool isRoot_;
  std::string folderUrl_;
  // Texts every line needs, taken from the string table once per page.
  std::string linkPrefix_;  // folderUrl_ as it stands in a link
  std::string dateFormat_;
  std::string fileIcon_;
  std::string folderIcon_;
  CLineFormat entryLine_;
  // Reused for every line, so that a line allocates nothing once the first has been written.
  std::string time_, size_, link_, name_;

  // A folder's entries in the order of the page, their names kept apart in one block, each
  // ended by a NUL so that it is looked up as it stands: a stalled client of a large folder
  // holds little more than the names themselves.
  struct Item {
    std::uint32_t offset;
    std::uint32_t length;
    bool isFolder;
    bool isHidden;
  };
  std::string names_;
  std::vector<Item> items_;
  platform::FolderReader folder_;
  bool examine_ = false;       // the entries are items_, looked up in folder_ as they are written
  bool described_ = false;     // device_ and sendsChanges_ have been read
  std::uint64_t device_ = 0;   // the folder's file system
  bool sendsChanges_ = false;  // ... tells inotify of its changes
  bool offDevice_ = false;     // an entry shown lies on another file system
  ListingEntry current_;       // the item being written
  std::vector<ListingEntry> given_;  // the entries of SetEntries
  Stage stage_ = Stage::kHead;
  std::size_t next_ = 0;
  int lines_ = 0;
  std::string carry_;
  std::size_t carryPos_ = 0;
};

// The listing line of one entry, as a page whose folder URL is folderUrl writes it.
int WriteListingEntry(std::string& out, const ListingEntry& entry, const std::string& folderUrl,
                      bool icons);

// The whole page over the entries given.
std::string WriteFolderListing(const std::string& url, const std::string& serverName, bool icons,
                               const std::vector<ListingEntry>& entries);

// The size column text, 8 characters wide as a browser shows it.
std::string ListingSizeText(const ListingEntry& entry);
