#pragma once

// What the body of an answer comes from, behind the header block in the send buffer: nothing
// more (the buffer holds all of it), a range of a file (a served file, or a program's output
// in its temporary file), sent from the page cache, or a folder's listing, composed a piece at
// a time as the client takes it or kept whole in memory. The connection owns one; whatever it
// held goes with Reset.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "http/folder_listing.h"
#include "platform/unique_fd.h"

class BodySource {
 public:
  // `length` bytes of the file from `offset` on; -1 sends to the end of the file.
  void SetFile(platform::UniqueFd file, long long offset, long long length) {
    Reset();
    file_ = std::move(file);
    offset_ = offset;
    remaining_ = length;
  }
  void SetListing(std::unique_ptr<CFolderListing> listing) {
    Reset();
    listing_ = std::move(listing);
  }
  // A listing's whole page, shared with the cache that keeps it.
  void SetPage(std::shared_ptr<const std::string> page) {
    Reset();
    page_ = std::move(page);
  }
  void Reset() {
    file_.reset();
    listing_.reset();
    page_.reset();
    offset_ = 0;
    remaining_ = -1;
  }

  // The file range: the descriptor (-1 when there is none), where the rest starts, and how
  // much of it is left (-1: to the end of the file).
  int file() const { return file_.get(); }
  long long offset() const { return offset_; }
  long long remaining() const { return remaining_; }
  // The range starts later: `count` bytes of it have been sent or skipped.
  void Advance(long long count) {
    offset_ += count;
    if (remaining_ >= 0) remaining_ -= count;
  }
  // The range now runs from `offset` to the end of the file.
  void Restart(long long offset) {
    offset_ = offset;
    remaining_ = -1;
  }
  // The range ends `count` bytes after its offset.
  void SetRemaining(long long count) { remaining_ = count; }
  // Whether a listing's page follows, composed or whole.
  bool listing() const { return listing_ || page_; }
  // Copies the next bytes of the listing's page, at most room of them, and returns how many;
  // 0 once all of it has been read.
  std::size_t ReadListing(char* dest, std::size_t room) {
    if (listing_) return listing_->Read(dest, room);
    if (!page_) return 0;
    // The page is read from offset_ on, as a file range is.
    const std::size_t at = static_cast<std::size_t>(offset_);
    const std::size_t n = std::min(room, page_->size() - at);
    std::memcpy(dest, page_->data() + at, n);
    offset_ += static_cast<long long>(n);
    return n;
  }

 private:
  platform::UniqueFd file_;
  long long offset_ = 0;
  long long remaining_ = -1;
  std::unique_ptr<CFolderListing> listing_;
  std::shared_ptr<const std::string> page_;
};
