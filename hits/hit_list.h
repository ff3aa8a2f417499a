#pragma once

// The hit model: one item per hit target, in display order (row 0 at the top). A request's
// record is merged into the item of its target, which keeps its row, or inserted at the top.
// Views read the rows and are told by the caller what changed; this class knows no window.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "hits/hit_doc.h"

// Column numbers, in the order the view shows them.
enum HitColumn : int {
  kColumnHitName = 0,
  kColumnFolder = 1,
  kColumnHits = 2,
  kColumnTimeLastHit = 3,
  kColumnLastReferer = 4,
  kColumnLastUrl = 5,
  kColumnCount = 6,
};

// Image numbers of both image strips.
enum HitImage : int {
  kImageDocument = 0,
  kImageFolder = 1,
  kImageProgram = 2,
  kImageError = 3,
  kImageRedirection = 4,
  kImageSuccess = 5,
};

// The sort order of one column: negative when a goes first, positive when b goes first.
int CompareHits(const CHitDoc& a, const CHitDoc& b, int column);

// The image that shows a record's outcome.
int ImageForHit(const CHitDoc& hit);

// The text of one column; the time column is empty while hitCount is not above 0.
std::string HitColumnText(const CHitDoc& hit, int column);

class CHitList {
 public:
  struct Placement {
    std::size_t row;  // where the record now stands
    bool merged;      // true: an existing row changed; false: a new row 0 was inserted
  };

  CHitList() = default;
  CHitList(const CHitList&) = delete;
  CHitList& operator=(const CHitList&) = delete;

  // Merges the record into the item of the same target (its hitCount grows by the old one's,
  // the old record is destroyed, the row stays) or inserts it as a new item at row 0.
  Placement AddHit(std::unique_ptr<CHitDoc> hit);

  // The row of the item for the record's target, or -1; this does not scan the list.
  long FindRow(const CHitDoc& hit) const;

  std::size_t Size() const { return items.size(); }
  const CHitDoc& At(std::size_t row) const { return *items[Slot(row)].hit; }

  // Every record placed gets a number of its own, never reused, so that a caller can keep a
  // handle that goes stale, rather than dangling, once its record is merged away or removed.
  std::uint64_t SerialAt(std::size_t row) const { return items[Slot(row)].serial; }
  long RowOfSerial(std::uint64_t serial) const;

  void Remove(std::size_t row);
  void Clear();

  // Reorders all rows by the column's order; rows that compare equal keep their order.
  void Sort(int column);

 private:
  struct Item {
    std::unique_ptr<CHitDoc> hit;
    std::uint64_t serial;
  };

  // The rows are stored bottom first, so that inserting at the top appends and leaves the
  // slots of all other items where they are; the index then stays valid without updates.
  std::size_t Slot(std::size_t row) const { return items.size() - 1 - row; }
  void RebuildIndex();

  std::vector<Item> items;
  std::unordered_map<std::string, std::size_t> slotOfTarget;
  std::uint64_t nextSerial = 1;
};
