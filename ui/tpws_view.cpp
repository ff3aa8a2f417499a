#include "ui/tpws_view.h"

#include <QActionGroup>
#include <QCoreApplication>
#include <QHeaderView>
#include <QListView>
#include <QMenu>
#include <QStackedLayout>
#include <QStatusTipEvent>
#include <QStyle>
#include <QTreeView>
#include <algorithm>
#include <vector>

#include "hits/hit_doc.h"
#include "ui/commands.h"
#include "ui/shell_verbs.h"

namespace ui {

namespace {

// Pixel widths in column order; if kColumnCount grows without a new entry here, the added column
// gets the value 0.
constexpr int kColumnWidths[kColumnCount] = {150, 200, 50, 140, 225, 200};

// CustomContextMenu makes Qt emit the signal that ShowContextMenu is connected to, and
// NoEditTriggers keeps a double click from starting an in-place edit.
void SetUpItemView(QAbstractItemView* view) {
  view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setContextMenuPolicy(Qt::CustomContextMenu);
}

// The rows with a selected cell, lowest first: a list mode selects column 0 alone.
std::vector<int> SelectedRows(const QItemSelectionModel* selection) {
  std::vector<int> rows;
  for (const QModelIndex& index : selection->selectedIndexes()) rows.push_back(index.row());
  // The table reports one index per column of a selected row, so equal numbers must be brought
  // together before unique can drop them: 2, 0, 2, 0 becomes 0, 2.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

}  // namespace

CTpwsView::CTpwsView(CTpwsDoc& document, CShellVerbs& shell, QWidget* parent)
    : QWidget(parent), document_(document), shell_(shell) {
  setObjectName(QStringLiteral("CTpwsView"));
  details_ = new QTreeView(this);
  details_->setAccessibleName(QStringLiteral("Hits"));
  details_->setRootIsDecorated(false);
  details_->setUniformRowHeights(true);
  details_->setAllColumnsShowFocus(true);
  details_->setSortingEnabled(false);  // the order is ours: fixed per column, never toggled
  details_->setModel(&model_);
  SetUpItemView(details_);
  details_->header()->setSectionsClickable(true);
  SetColumnWidths();
  details_->header()->setStretchLastSection(false);
  connect(details_->header(), &QHeaderView::sectionClicked, this,
          [this](int column) { model_.SortBy(column); });

  icons_ = new QListView(this);
  icons_->setAccessibleName(QStringLiteral("Hits"));
  icons_->setModel(&model_);
  icons_->setSelectionModel(details_->selectionModel());
  icons_->setModelColumn(kColumnHitName);
  icons_->setResizeMode(QListView::Adjust);
  SetUpItemView(icons_);

  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  stack_->addWidget(details_);
  stack_->addWidget(icons_);
  stack_->setCurrentWidget(details_);

  for (QAbstractItemView* view :
       {static_cast<QAbstractItemView*>(details_), static_cast<QAbstractItemView*>(icons_)}) {
    connect(view, &QWidget::customContextMenuRequested, this, &CTpwsView::ShowContextMenu);
    connect(view, &QAbstractItemView::doubleClicked, this, [this] { OpenSelected(); });
  }

  auto* group = new QActionGroup(this);
  const struct {
    ViewMode mode;
    int command;
    const char* text;
  } modes[] = {{ViewMode::kLargeIcons, kCmdLargeIcons, "Lar&ge Icons"},
               {ViewMode::kSmallIcons, kCmdSmallIcons, "&Small Icons"},
               {ViewMode::kList, kCmdList, "&List"},
               {ViewMode::kDetails, kCmdDetails, "&Details"}};
  for (const auto& entry : modes) {
    QAction* action = MakeCommand(this, entry.command, entry.text);
    action->setCheckable(true);
    action->setChecked(entry.mode == mode_);
    group->addAction(action);
    connect(action, &QAction::triggered, this, [this, mode = entry.mode] { SetViewMode(mode); });
    modeActions_[static_cast<int>(entry.mode)] = action;
  }
  auto* keyboardMenu = new QAction(this);
  keyboardMenu->setShortcuts({QKeySequence(Qt::SHIFT | Qt::Key_F10), QKeySequence(Qt::Key_Menu)});
  keyboardMenu->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  connect(keyboardMenu, &QAction::triggered, this, &CTpwsView::ShowContextMenuForSelection);
  addAction(keyboardMenu);
  clearView_ = MakeCommand(this, kCmdClearView, "&Clear View");
  connect(clearView_, &QAction::triggered, this, [this] { model_.Clear(); });

  document_.AddView(this);
}

CTpwsView::~CTpwsView() { document_.RemoveView(this); }

void CTpwsView::SetColumnWidths() {
  // The laid-out widths are the least: a larger font or another style widens a column until
  // its heading fits, and "#Hits" until seven digits do.
  const QHeaderView* header = details_->header();
  const int margin = 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, details_) +
                     2 * details_->style()->pixelMetric(QStyle::PM_HeaderMargin) + 8;
  for (int column = 0; column < kColumnCount; ++column) {
    int width = std::max(kColumnWidths[column], header->sectionSizeHint(column));
    if (column == kColumnHits)
      width = std::max(
          width, details_->fontMetrics().horizontalAdvance(QStringLiteral("9999999")) + margin);
    details_->setColumnWidth(column, width);
  }
}

int CTpwsView::ColumnsWidth() const {
  int width = 0;
  for (int column = 0; column < kColumnCount; ++column) width += details_->columnWidth(column);
  return width + 2 * details_->frameWidth() +
         details_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, details_);
}

// Other hints, and a notice without a request, change nothing. The model takes ownership of the
// new record; the request is not released here.
void CTpwsView::OnUpdate(CDocView*, long hint, CRequest* request) {
  if (hint != kHintNewRequest || !request) return;
  model_.AddHit(std::make_unique<CHitDoc>(*request));
}

void CTpwsView::SetViewMode(ViewMode mode) {
  modeActions_[static_cast<int>(mode)]->setChecked(true);
  if (mode == mode_) return;
  mode_ = mode;
  switch (mode) {
    case ViewMode::kDetails:
      stack_->setCurrentWidget(details_);
      return;
    case ViewMode::kLargeIcons:
      // Large icons stand in a grid, the label wrapped below the image.
      icons_->setViewMode(QListView::IconMode);
      icons_->setIconSize(QSize(32, 32));
      icons_->setGridSize(GridSize(110, 72, 16, 32 + 3 * icons_->fontMetrics().height()));
      icons_->setWordWrap(true);
      icons_->setFlow(QListView::LeftToRight);
      icons_->setWrapping(true);
      break;
    case ViewMode::kSmallIcons:
      // Small icons run in rows, left to right, with the label beside the image.
      icons_->setViewMode(QListView::ListMode);
      icons_->setIconSize(QSize(16, 16));
      icons_->setGridSize(GridSize(180, 22, 26, icons_->fontMetrics().height() + 6));
      icons_->setWordWrap(false);
      icons_->setFlow(QListView::LeftToRight);
      icons_->setWrapping(true);
      break;
    case ViewMode::kList:
      // The list runs in columns, top to bottom.
      icons_->setViewMode(QListView::ListMode);
      icons_->setIconSize(QSize(16, 16));
      icons_->setGridSize(GridSize(180, 22, 26, icons_->fontMetrics().height() + 6));
      icons_->setWordWrap(false);
      icons_->setFlow(QListView::TopToBottom);
      icons_->setWrapping(true);
      break;
  }
  icons_->setMovement(QListView::Static);
  stack_->setCurrentWidget(icons_);
}

QSize CTpwsView::GridSize(int width, int height, int letters, int fontHeight) const {
  // The laid-out cells are the least; a larger font makes them larger.
  return {std::max(width, letters * icons_->fontMetrics().averageCharWidth()),
          std::max(height, fontHeight)};
}

QList<QAction*> CTpwsView::viewActions() const {
  return {modeActions_[0], modeActions_[1], modeActions_[2], modeActions_[3], clearView_};
}

QItemSelectionModel* CTpwsView::selectionModel() const { return details_->selectionModel(); }

QAbstractItemView* CTpwsView::currentView() const {
  return mode_ == ViewMode::kDetails ? static_cast<QAbstractItemView*>(details_) : icons_;
}

std::unique_ptr<QMenu> CTpwsView::ContextMenuAt(const QPoint& pos) {
  if (SelectedRows(selectionModel()).size() != 1) return nullptr;
  contextHit_.reset();
  const QModelIndex index = currentView()->indexAt(pos);
  if (!index.isValid()) return nullptr;
  const auto row = static_cast<std::size_t>(index.row());
  const CHitDoc& hit = model_.hits().At(row);
  auto menu = std::make_unique<QMenu>(this);
  // Menu 132: "Documents" (0), "Executables" (1), "Status" (2), by the record's kind.
  const int popup = hit.IsProgramHit() ? 1 : (hit.IsDocumentHit() ? 0 : 2);
  menu->setObjectName(QStringLiteral("132/%1").arg(popup));
  if (popup == 0) {
    menu->addAction(MakeCommand(menu.get(), kCmdOpen, "&Open"));
    menu->addAction(MakeCommand(menu.get(), kCmdEdit, "&Edit"));
    menu->addSeparator();
  }
  menu->addAction(MakeCommand(menu.get(), kCmdClear, "&Clear"));
  for (QAction* action : menu->actions()) {
    if (action->isSeparator()) continue;
    connect(action, &QAction::triggered, this,
            [this, command = CommandOf(action)] { RunContextCommand(command); });
  }
  contextHit_ = model_.hits().SerialAt(row);
  // A status prompt goes no further than its window, and the menu is a window of its own:
  // the prompts of its items are handed on to this view's window, whose status bar shows them.
  connect(menu.get(), &QMenu::hovered, this,
          [this](QAction* action) { ShowPrompt(action->statusTip()); });
  connect(menu.get(), &QMenu::aboutToHide, this, [this] { ShowPrompt(QString()); });
  return menu;
}

void CTpwsView::ShowPrompt(const QString& text) {
  QStatusTipEvent tip(text);
  QCoreApplication::sendEvent(window(), &tip);
}

void CTpwsView::ShowContextMenuForSelection() {
  // The keyboard's context menu (Shift+F10, the menu key) is the one of the selected item,
  // opened on it.
  const std::vector<int> rows = SelectedRows(selectionModel());
  if (rows.size() != 1) return;
  const QModelIndex index = model_.index(rows.front(), 0);
  currentView()->scrollTo(index);
  ShowContextMenu(currentView()->visualRect(index).center());
}

void CTpwsView::ShowContextMenu(const QPoint& pos) {
  std::unique_ptr<QMenu> menu = ContextMenuAt(pos);
  // Requests are still served while the menu is open: its loop runs the engine's.
  if (menu) menu->exec(currentView()->viewport()->mapToGlobal(pos));
}

void CTpwsView::RunContextCommand(int command) {
  if (!contextHit_) return;
  const long row = model_.hits().RowOfSerial(*contextHit_);
  if (row < 0) return;  // merged away or removed while the menu was open
  const CHitDoc& hit = model_.hits().At(static_cast<std::size_t>(row));
  // The record's kind is not checked here: open and edit are limited to documents only because
  // ContextMenuAt leaves them out of the other menus.
  switch (command) {
    case kCmdOpen:
      shell_.Perform("open", hit.folder, hit.hitName);
      break;
    case kCmdEdit:
      shell_.Perform("edit", hit.folder, hit.hitName);
      break;
    case kCmdClear:
      // The serial stays in contextHit_, but it is no longer found, so running a command again
      // does nothing.
      model_.RemoveRow(static_cast<int>(row));
      break;
    default:
      break;
  }
}

// Reads the selection at the time of the click and ignores contextHit_; a program or status record
// is left alone.
void CTpwsView::OpenSelected() {
  const std::vector<int> rows = SelectedRows(selectionModel());
  if (rows.size() != 1) return;
  const CHitDoc& hit = model_.hits().At(static_cast<std::size_t>(rows.front()));
  if (hit.IsDocumentHit()) shell_.Perform("open", hit.folder, hit.hitName);
}

}  // namespace ui
