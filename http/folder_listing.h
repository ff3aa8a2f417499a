#pragma once

// The generated HTML page for a folder that has no default document or application: one
// preformatted line per visible entry with its last-modified time, its size and a link.

#include <string>
#include <vector>

#include "platform/clock.h"

struct ListingEntry {
  std::string name;
  bool isFolder = false;
  bool isHidden = false;
  unsigned long long size = 0;
  platform::TimeValue modified = 0;
};

// Reads the folder (links followed; entries that vanish or cannot be examined are skipped) and
// returns its entries with the folders first, then the files, each group ordered by name
// without regard to case, ties by exact bytes. "." and ".." are not returned. False when the
// folder cannot be opened.
bool EnumerateFolder(const std::string& folderPath, std::vector<ListingEntry>& out);

// Appends the listing line of one entry to out and returns 1, or returns 0 and appends nothing
// when the entry is hidden or is "." or "..". folderUrl is the decoded URL path of the folder,
// ending in "/".
int WriteListingEntry(std::string& out, const ListingEntry& entry, const std::string& folderUrl,
                      bool icons);

// The whole page for a folder. url is the request's decoded URL path; entries are those of
// EnumerateFolder, or none when the folder could not be read.
std::string WriteFolderListing(const std::string& url, const std::string& serverName, bool icons,
                               const std::vector<ListingEntry>& entries);

// The size column text, 8 characters wide as a browser shows it.
std::string ListingSizeText(const ListingEntry& entry);
