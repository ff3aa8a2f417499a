#pragma once

// The main window's client area: one item per hit target, in four display modes. Every
// dispatched request reaches it from the document (hint 108) and is merged into the item of
// its target or inserted at the top. The modes are two views over one model and one
// selection: the details table, and a list view for large icons, small icons and the list.

#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>

#include "server/tpws_doc.h"
#include "ui/hit_model.h"

class QAbstractItemView;
class QAction;
class QItemSelectionModel;
class QListView;
class QMenu;
class QStackedLayout;
class QTreeView;

namespace ui {

class CShellVerbs;

enum class ViewMode { kLargeIcons, kSmallIcons, kList, kDetails };

class CTpwsView : public QWidget, public CDocView {
  Q_OBJECT

 public:
  CTpwsView(CTpwsDoc& document, CShellVerbs& shell, QWidget* parent = nullptr);
  ~CTpwsView() override;

  void OnUpdate(CDocView* sender, long hint, CRequest* request) override;

  void SetViewMode(ViewMode mode);
  ViewMode viewMode() const { return mode_; }
  // The View menu's commands of this view: the four modes (checked by the current one) and
  // "&Clear View".
  QList<QAction*> viewActions() const;

  // The context menu for a click at `pos` (in the coordinates of the current mode's
  // viewport), or null when none is due: not exactly one item selected, or no item there.
  // The menu's commands act on the record it was opened for, and on nothing once that
  // record has been merged away or removed.
  std::unique_ptr<QMenu> ContextMenuAt(const QPoint& pos);
  // Runs a context command on the record the last context menu was opened for.
  void RunContextCommand(int command);
  // What a double click does: "open" on the selected document, when exactly one is selected.
  void OpenSelected();
  // Shift+F10 and the menu key: the context menu of the one selected item, opened on it.
  void ShowContextMenuForSelection();

  // The width that shows every column of the details whole, with the frame and a scroll bar.
  int ColumnsWidth() const;

  CHitModel& model() { return model_; }
  QItemSelectionModel* selectionModel() const;
  // The widget that shows the current mode (its viewport takes the mouse).
  QAbstractItemView* currentView() const;

 private:
  void ShowContextMenu(const QPoint& pos);
  void SetColumnWidths();
  QSize GridSize(int width, int height, int letters, int fontHeight) const;
  // Shows a prompt in the status bar of this view's window (an empty one takes it away).
  void ShowPrompt(const QString& text);

  CTpwsDoc& document_;
  CShellVerbs& shell_;
  CHitModel model_;
  QStackedLayout* stack_ = nullptr;
  QTreeView* details_ = nullptr;
  QListView* icons_ = nullptr;
  ViewMode mode_ = ViewMode::kDetails;
  QAction* modeActions_[4] = {};
  QAction* clearView_ = nullptr;
  // The record of the last context menu, by serial number; a merged or removed record's
  // number is never found again.
  std::optional<std::uint64_t> contextHit_;
};

}  // namespace ui
