/*
 * Keeps one record per hit target and answers in display rows, while the items are stored bottom
 * first. AddHit looks up the target's identity key in slotOfTarget, then either replaces the
 * record in its slot or appends a new item, which becomes row 0. The index has to match the items'
 * positions, so Remove adjusts it and Sort rebuilds it. The free functions supply a record's
 * order, image and text; Sort takes its order from CompareHits.
 */
#include "hits/hit_list.h"

#include <algorithm>

#include "platform/ascii.h"

namespace {

// Local time of the last hit, as the list shows it (e.g. 12/08/97 14:03:22).
constexpr const char* kHitTimeFormat = "%m/%d/%y %H:%M:%S";

template <typename T>
int Ascending(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Folders go first, then records with status 200, then the others by status number, so a 404
// stands before a 500. Names are compared only when both statuses are 200, with the folder
// breaking ties.
int CompareByName(const CHitDoc& a, const CHitDoc& b) {
  if (a.isFolder != b.isFolder) return a.isFolder ? -1 : 1;
  bool okA = a.status == 200;
  bool okB = b.status == 200;
  if (okA != okB) return okA ? -1 : 1;
  if (!okA) return Ascending(a.status, b.status);
  int byName = platform::CompareIgnoringCase(a.hitName, b.hitName);
  return byName != 0 ? byName : platform::CompareIgnoringCase(a.folder, b.folder);
}

}  // namespace

int CompareHits(const CHitDoc& a, const CHitDoc& b, int column) {
  switch (column) {
    case kColumnFolder:
      return platform::CompareIgnoringCase(a.folder, b.folder);
    case kColumnHits:
      return Ascending(b.hitCount, a.hitCount);  // larger counts first
    case kColumnTimeLastHit:
      return Ascending(b.lastHitTime, a.lastHitTime);  // newest first
    case kColumnLastReferer:
      return platform::CompareIgnoringCase(a.lastReferer, b.lastReferer);
    case kColumnLastUrl:
      return platform::CompareIgnoringCase(a.lastUrl, b.lastUrl);
    default:
      return CompareByName(a, b);
  }
}

int ImageForHit(const CHitDoc& hit) {
  if (hit.status != 0 && hit.status != 200) {
    // Indexed by the hundreds of the status: 304 / 100 is 3, the redirection image, and 404 / 100
    // is 4, the error image.
    static constexpr int kByClass[] = {kImageProgram,     kImageSuccess, kImageSuccess,
                                       kImageRedirection, kImageError,   kImageError};
    int statusClass = hit.status / 100;
    // The server sends nothing from 600 up; such a status would be no success, so it shows
    // as an error.
    if (statusClass < 0 || statusClass > 5) return kImageError;
    return kByClass[statusClass];
  }
  // Only status 0 or 200 gets here; a program whose output is still to come has status 0.
  if (hit.runKind != 0) return kImageProgram;
  if (hit.isFolder == 1) return kImageFolder;
  return kImageDocument;
}

std::string HitColumnText(const CHitDoc& hit, int column) {
  switch (column) {
    case kColumnHitName:
      return hit.hitName;
    case kColumnFolder:
      return hit.folder;
    case kColumnHits:
      return std::to_string(hit.hitCount);
    case kColumnTimeLastHit:
      if (hit.hitCount <= 0) return std::string();
      return platform::FormatLocal(hit.lastHitTime, kHitTimeFormat);
    case kColumnLastReferer:
      return hit.lastReferer;
    case kColumnLastUrl:
      return hit.lastUrl;
    default:
      return std::string();
  }
}

CHitList::Placement CHitList::AddHit(std::unique_ptr<CHitDoc> hit) {
  std::string key = hit->IdentityKey();
  auto found = slotOfTarget.find(key);
  if (found != slotOfTarget.end()) {
    Item& item = items[found->second];
    // Reads the old count before the next line destroys its record: a new record with 1 merged
    // into one with 4 shows 5.
    hit->hitCount += item.hit->hitCount;
    item.hit = std::move(hit);  // the older record goes; the item keeps its slot
    // The fresh number makes handles to the replaced record stale, so RowOfSerial gives -1 for the
    // old one.
    item.serial = nextSerial++;
    // Slot is its own inverse, so it also turns a slot into a row: with 5 items, slot 1 is row 3
    // and row 3 is slot 1.
    return {Slot(found->second), true};
  }
  items.push_back({std::move(hit), nextSerial++});
  slotOfTarget.emplace(std::move(key), items.size() - 1);
  return {0, false};
}

long CHitList::FindRow(const CHitDoc& hit) const {
  auto found = slotOfTarget.find(hit.IdentityKey());
  return found == slotOfTarget.end() ? -1 : static_cast<long>(Slot(found->second));
}

long CHitList::RowOfSerial(std::uint64_t serial) const {
  for (std::size_t slot = 0; slot < items.size(); ++slot) {
    if (items[slot].serial == serial) return static_cast<long>(Slot(slot));
  }
  return -1;
}

void CHitList::Remove(std::size_t row) {
  if (row >= items.size()) return;
  std::size_t slot = Slot(row);
  // The key is computed from the record, so it has to be erased from the index before the item
  // goes.
  slotOfTarget.erase(items[slot].hit->IdentityKey());
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(slot));
  for (auto& [key, at] : slotOfTarget) {
    // Items above the erased slot moved down by one: after slot 2 goes, an entry of 5 becomes 4.
    if (at > slot) --at;
  }
}

void CHitList::Clear() {
  items.clear();
  slotOfTarget.clear();
}

void CHitList::Sort(int column) {
  // Storage runs bottom first, so sorting it in the reverse order puts row 0 first on screen.
  // Reverse iterators keep equal rows in their displayed order.
  std::stable_sort(items.rbegin(), items.rend(), [column](const Item& a, const Item& b) {
    return CompareHits(*a.hit, *b.hit, column) < 0;
  });
  // Sorting moves items between slots, so every index entry is made anew; serials travel with
  // their items and stay valid.
  RebuildIndex();
}

void CHitList::RebuildIndex() {
  slotOfTarget.clear();
  for (std::size_t slot = 0; slot < items.size(); ++slot) {
    slotOfTarget.emplace(items[slot].hit->IdentityKey(), slot);
  }
}
