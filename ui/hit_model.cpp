/*
 * Presents the hit list to Qt's views and announces each change to them. Every modifying method
 * wraps or follows its change to hits_ with the matching model signal, so views never work from
 * outdated row numbers. Texts and image choices are worked out from the record whenever a view
 * asks.
 */
#include "ui/hit_model.h"

#include <unordered_map>

#include "ui/commands.h"

namespace ui {

CHitModel::CHitModel(QObject* parent) : QAbstractTableModel(parent) {
  for (std::size_t i = 0; i < images_.size(); ++i) images_[i] = HitIcon(static_cast<int>(i));
}

void CHitModel::AddHit(std::unique_ptr<CHitDoc> hit) {
  // Looked up before the record is moved away, because the answer decides which signal is due: a
  // merge changes an existing row, anything else inserts row 0.
  const long existing = hits_.FindRow(*hit);
  if (existing >= 0) {
    hits_.AddHit(std::move(hit));
    emit dataChanged(index(existing, 0), index(existing, kColumnCount - 1));
    return;
  }
  beginInsertRows(QModelIndex(), 0, 0);
  hits_.AddHit(std::move(hit));
  endInsertRows();
}

void CHitModel::RemoveRow(int row) {
  if (row < 0 || static_cast<std::size_t>(row) >= hits_.Size()) return;
  beginRemoveRows(QModelIndex(), row, row);
  hits_.Remove(static_cast<std::size_t>(row));
  endRemoveRows();
}

void CHitModel::Clear() {
  beginResetModel();
  hits_.Clear();
  endResetModel();
}

// Sorting moves records between rows, so each persistent index is remembered by its record's
// serial number and looked up again afterwards. If the selected row 2 holds serial 7 and the sort
// puts that record in row 0, the index moves to row 0 in the same column.
void CHitModel::SortBy(int column) {
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  // Persistent indexes (the selection, the current item) are carried over by serial number.
  const QModelIndexList before = persistentIndexList();
  // Must be read before the sort; afterwards the old row numbers lead to other records.
  std::vector<std::uint64_t> serials;
  serials.reserve(before.size());
  for (const QModelIndex& index : before) serials.push_back(hits_.SerialAt(index.row()));
  hits_.Sort(column);
  std::unordered_map<std::uint64_t, int> rowOfSerial;
  for (std::size_t row = 0; row < hits_.Size(); ++row)
    rowOfSerial.emplace(hits_.SerialAt(row), static_cast<int>(row));
  QModelIndexList after;
  after.reserve(before.size());
  for (qsizetype i = 0; i < before.size(); ++i)
    after.push_back(
        index(rowOfSerial.at(serials[static_cast<std::size_t>(i)]), before[i].column()));
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

int CHitModel::rowCount(const QModelIndex& parent) const {
  // The table is flat: only the invalid root index has rows.
  return parent.isValid() ? 0 : static_cast<int>(hits_.Size());
}

int CHitModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

QVariant CHitModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || static_cast<std::size_t>(index.row()) >= hits_.Size()) return {};
  const CHitDoc& hit = hits_.At(static_cast<std::size_t>(index.row()));
  switch (role) {
    case Qt::DisplayRole:
      return ShownText(HitColumnText(hit, index.column()));
    case Qt::DecorationRole:
      if (index.column() != kColumnHitName) return {};
      // The image number indexes the array unchecked, so it must stay within 0 to 5.
      return images_[static_cast<std::size_t>(ImageForHit(hit))];
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    default:
      return {};
  }
}

QVariant CHitModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return {};
  // Headings have consecutive string numbers, so section 0 loads 101 and section 5 loads 106.
  if (role == Qt::DisplayRole) return LoadText(kStrColumnHeadingFirst + section);
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
  return {};
}

}  // namespace ui
