#pragma once

// The hit list as a Qt item model: the rows of CHitList (the model the console view keeps
// too) with the six columns, their headings and the images of the records' outcomes.

#include <QAbstractTableModel>
#include <QIcon>
#include <array>
#include <cstdint>
#include <memory>

#include "hits/hit_list.h"

namespace ui {

class CHitModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit CHitModel(QObject* parent = nullptr);

  // Merges the record into its target's row (which stays where it is) or inserts it at the top.
  void AddHit(std::unique_ptr<CHitDoc> hit);
  void RemoveRow(int row);
  void Clear();
  // Reorders every row by the column's fixed order; selections follow their rows.
  void SortBy(int column);

  const CHitList& hits() const { return hits_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  CHitList hits_;
  std::array<QIcon, 6> images_;
};

}  // namespace ui
