// The hit list view: where new and merged records go, sorting, the four modes, the context
// menus by kind, commands whose record went away, double clicks and the text shown.

#include <QAction>
#include <QHeaderView>
#include <QListView>
#include <QMenu>
#include <QTest>
#include <QTreeView>

#include "ui/commands.h"
#include "ui/tests/ui_test_support.h"
#include "ui/tpws_view.h"

using uitest::HitSpec;
using uitest::Show;

namespace {

// Reads column 0 from the model top to bottom. Sorting tests can compare this with what the user
// sees because the model's own row order is the shown order.
QStringList Names(ui::CTpwsView& view) {
  QStringList names;
  auto& model = view.model();
  for (int row = 0; row < model.rowCount(); ++row)
    names << model.data(model.index(row, 0), Qt::DisplayRole).toString();
  return names;
}

QString Cell(ui::CTpwsView& view, int row, int column) {
  return view.model().data(view.model().index(row, column), Qt::DisplayRole).toString();
}

// Joins each action's text with its command number, as in "&Open 32781", and writes a separator as
// "-". One comparison then pins the texts, the numbers and their order.
QStringList MenuTexts(const QMenu* menu) {
  QStringList texts;
  for (const QAction* action : menu->actions())
    texts << (action->isSeparator()
                  ? QStringLiteral("-")
                  : QStringLiteral("%1 %2").arg(action->text()).arg(ui::CommandOf(action)));
  return texts;
}

// The point of a row in the current mode's viewport.
QPoint PointOf(ui::CTpwsView& view, int row) {
  // The rectangle comes from whichever view is current, so the point holds only until the mode,
  // the order or the rows change. Work it out again just before each use.
  return view.currentView()->visualRect(view.model().index(row, 0)).center();
}

// Replaces the whole selection. The Rows flag widens each index to all its columns; without it
// selectedRows(), which lists only rows selected in full, would miss them.
void Select(ui::CTpwsView& view, std::initializer_list<int> rows) {
  view.selectionModel()->clear();
  for (int row : rows)
    view.selectionModel()->select(view.model().index(row, 0),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

}  // namespace

class HitViewTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<uitest::Engine> engine_;
  std::unique_ptr<uitest::RecordingShell> shell_;
  // Built on the engine's document and the shell, so it is declared last: members are destroyed in
  // reverse order and the view goes before both.
  std::unique_ptr<ui::CTpwsView> view_;

 private slots:
  void init() {
    engine_ = std::make_unique<uitest::Engine>();
    shell_ = std::make_unique<uitest::RecordingShell>();
    view_ = std::make_unique<ui::CTpwsView>(*engine_->document, *shell_);
    view_->resize(900, 400);
    view_->show();
    // Row rectangles and header positions are used for clicks, so the window must be on screen and
    // laid out before a test starts.
    QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
  }
  void cleanup() {
    // The view is given the engine's document, so it has to go before the engine does.
    view_.reset();
    engine_.reset();
  }

  void newTargetsGoOnTopAndMergedOnesStay() {
    ui::CTpwsView& view = *view_;
    // The fields are path, status, run kind, URL, referer and time, with an optional folder flag
    // last. Later calls leave off the ones they don't need.
    Show(*engine_->document, {"/w/a.html", 200, 0, "/a.html", "http://from/", 100});
    Show(*engine_->document, {"/w/b.html"});
    Show(*engine_->document, {"/x/a.html"});  // the same name in another folder: its own item
    QCOMPARE(Names(view), (QStringList{"a.html", "b.html", "a.html"}));
    // The second request for /w/a.html, in other letter case and without a referer, merges
    // into its item where it stands and shows the newer request whole.
    Show(*engine_->document, {"/W/A.HTML", 200, 0, "/A.HTML", "", 200});
    // Row 2 is the oldest record: each new target went in above it. The merge changes its text to
    // the newer spelling but does not move it to the top.
    QCOMPARE(Names(view), (QStringList{"a.html", "b.html", "A.HTML"}));
    QCOMPARE(Cell(view, 2, kColumnFolder), QStringLiteral("/W/"));
    QCOMPARE(Cell(view, 2, kColumnHits), QStringLiteral("2"));
    QCOMPARE(Cell(view, 2, kColumnLastReferer), QString());
    QCOMPARE(Cell(view, 2, kColumnLastUrl), QStringLiteral("/A.HTML"));
    // Row 0 is /x/a.html, which shares only the file name, so the merge must leave its count at 1.
    QCOMPARE(Cell(view, 0, kColumnHits), QStringLiteral("1"));

    // "&Clear View" resets every count.
    ui::FindCommand(&view, ui::kCmdClearView)->trigger();
    QCOMPARE(view.model().rowCount(), 0);
    Show(*engine_->document, {"/w/a.html"});
    // This path had two hits before the clear. A count kept anywhere outside the rows would make
    // this 3.
    QCOMPARE(Cell(view, 0, kColumnHits), QStringLiteral("1"));
  }

  // The expected orders belong to the records shown in columnClickSorts. Before the click the list
  // reads docs, 302, 404, run.exe, b.html, a.html, newest target first, and ties in a column fall
  // back to that order.
  void columnClickSorts_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<QStringList>("order");
    // Rows that compare equal keep their order. Folders first, then status 200 by name, then the
    // rest by status; a program hit (status 0) before every status hit.
    QTest::newRow("Hit Name") << 0 << QStringList{"docs",    "a.html",          "b.html",
                                                  "run.exe", "302 Redirection", "404 Not Found"};
    // The two status records have no folder and come first, 302 above 404 as before the sort. docs
    // and a.html tie on /w/, so docs stays ahead.
    QTest::newRow("In Folder") << 1 << QStringList{"302 Redirection", "404 Not Found", "docs",
                                                   "a.html",          "run.exe",       "b.html"};
    // Counts run from high to low: 404 has 3, docs and b.html have 2 each, and the other three
    // have 1.
    QTest::newRow("#Hits") << 2 << QStringList{"404 Not Found",   "docs",    "b.html",
                                               "302 Redirection", "run.exe", "a.html"};
    // The latest hit comes first: times 90, 60, 58, 30, 15 and 10. Only this column and the hit
    // count sort downwards.
    QTest::newRow("Time Last Hit") << 3 << QStringList{"run.exe", "404 Not Found",   "docs",
                                                       "b.html",  "302 Redirection", "a.html"};
    QTest::newRow("Last Refered By")
        << 4
        << QStringList{"docs", "404 Not Found", "302 Redirection", "run.exe", "a.html", "b.html"};
    QTest::newRow("Last URL") << 5 << QStringList{"a.html",        "b.html",          "docs",
                                                  "404 Not Found", "302 Redirection", "run.exe"};
  }
  void columnClickSorts() {
    QFETCH(int, column);
    QFETCH(QStringList, order);
    CTpwsDoc& document = *engine_->document;
    Show(document, {"/w/a.html", 200, 0, "/a", "http://c/", 10});
    Show(document, {"/z/b.html", 200, 0, "/b", "http://d/", 20});
    Show(document, {"/z/b.html", 200, 0, "/b", "http://d/", 30});
    Show(document, {"/y/run.exe", 0, 2, "/z", "http://b/", 90});
    Show(document, {"", 404, 0, "/n", "http://a/", 40});
    Show(document, {"", 404, 0, "/n", "http://a/", 50});
    Show(document, {"", 404, 0, "/n", "http://a/", 60});
    Show(document, {"", 302, 0, "/r", "http://aa/", 15});
    Show(document, {"/w/docs", 200, 0, "/docs", "", 55, true});
    Show(document, {"/w/docs", 200, 0, "/docs", "", 58, true});

    // A row selected before the sort stays selected on the same record.
    const int a = static_cast<int>(Names(*view_).indexOf("a.html"));
    // a.html is the oldest target and starts in the last row. Most columns move it, so a selection
    // tied to the row number would end up on another record.
    Select(*view_, {a});
    QHeaderView* header = view_->findChild<QTreeView*>()->header();
    // The click lands just inside the heading's left edge. The last column starts at 765 and is
    // 200 wide, so in a 900 pixel window its right part is cut off.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
    QCOMPARE(Names(*view_), order);
    const QModelIndexList selected = view_->selectionModel()->selectedRows();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(Cell(*view_, selected.front().row(), 0), QStringLiteral("a.html"));

    // Clicking again sorts the same way; a new target still comes in at the top.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
    // A second click on the same heading does not reverse the order, unlike the usual behaviour of
    // a sortable header.
    QCOMPARE(Names(*view_), order);
    Show(document, {"/w/new.html"});
    // Sorting is done once per click and not kept up: the new record goes on top, not to its
    // sorted place.
    QCOMPARE(Names(*view_).front(), QStringLiteral("new.html"));
  }

  void modesKeepItemsSelectionAndOrder() {
    for (const char* path : {"/w/one.html", "/w/two.html", "/w/three.html"})
      Show(*engine_->document, {path});
    Show(*engine_->document, {"/w/two.html"});
    // The rows are now three, two, one, so row 1 is two.html, which has two hits. The loop looks
    // for that row, count and selection in every mode.
    Select(*view_, {1});
    const QStringList before = Names(*view_);
    // The walk ends with Details, so coming back to it from another mode is tested too.
    const struct {
      int command;
      ui::ViewMode mode;
    } steps[] = {{ui::kCmdSmallIcons, ui::ViewMode::kSmallIcons},
                 {ui::kCmdLargeIcons, ui::ViewMode::kLargeIcons},
                 {ui::kCmdList, ui::ViewMode::kList},
                 {ui::kCmdDetails, ui::ViewMode::kDetails}};
    for (const auto& step : steps) {
      ui::FindCommand(view_.get(), step.command)->trigger();
      QCOMPARE(view_->viewMode(), step.mode);
      // Exactly the mode's item carries the check mark.
      for (QAction* action : view_->viewActions().mid(0, 4))
        QCOMPARE(action->isChecked(), ui::CommandOf(action) == step.command);
      QCOMPARE(Names(*view_), before);
      QCOMPARE(Cell(*view_, 1, kColumnHits), QStringLiteral("2"));
      QCOMPARE(view_->selectionModel()->selectedRows().size(), 1);
      QCOMPARE(view_->selectionModel()->selectedRows().front().row(), 1);
      // The mode's view shows the same rows: the item under row 1's point is row 1.
      QCOMPARE(view_->currentView()->indexAt(PointOf(*view_, 1)).row(), 1);
    }
  }

  void contextMenuByKind_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("runKind");
    QTest::addColumn<QStringList>("items");
    // The numbers are the command numbers that MenuTexts appends, so changing a command's number
    // breaks these lists as surely as changing its text.
    const QStringList documents{"&Open 32781", "&Edit 32780", "-", "&Clear 32783"};
    const QStringList clearOnly{"&Clear 32783"};
    QTest::newRow("document") << "/w/a.html" << 200 << 0 << documents;
    QTest::newRow("folder listing") << "/w/docs" << 200 << 0 << documents;
    // This record has a file path like a document does, yet its menu offers only "&Clear". The
    // path alone does not decide the menu.
    QTest::newRow("program, still running") << "/w/run.exe" << 0 << 2 << clearOnly;
    QTest::newRow("program answered 501") << "" << 501 << 4 << clearOnly;
    QTest::newRow("status") << "" << 404 << 0 << clearOnly;
    QTest::newRow("redirection") << "" << 302 << 0 << clearOnly;
  }
  void contextMenuByKind() {
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(int, runKind);
    QFETCH(QStringList, items);
    Show(*engine_->document, {path.toStdString(), status, runKind});
    Show(*engine_->document, {"/w/other.html"});
    // The record under test was shown first, so other.html pushed it down to row 1.
    Select(*view_, {1});
    std::unique_ptr<QMenu> menu = view_->ContextMenuAt(PointOf(*view_, 1));
    QVERIFY(menu);
    QCOMPARE(MenuTexts(menu.get()), items);
    // "&Clear" removes the item the menu was opened for, and only it.
    ui::FindCommand(menu.get(), ui::kCmdClear)->trigger();
    QCOMPARE(Names(*view_), QStringList{"other.html"});
  }

  // Each of the two conditions is enough to refuse the menu, so they are tried one at a time.
  void noContextMenuWithTwoSelectedOrOnEmptySpace() {
    Show(*engine_->document, {"/w/a.html"});
    Show(*engine_->document, {"/w/b.html"});
    Select(*view_, {0, 1});
    QVERIFY(!view_->ContextMenuAt(PointOf(*view_, 0)));
    Select(*view_, {0});
    const QPoint below = PointOf(*view_, 1) + QPoint(0, 200);
    // Makes sure the point really misses every row. Otherwise the null menu below could have some
    // other cause.
    QVERIFY(!view_->currentView()->indexAt(below).isValid());
    QVERIFY(!view_->ContextMenuAt(below));
    // A menu that was not opened leaves no record behind for a later command.
    view_->RunContextCommand(ui::kCmdClear);
    // The command is run directly, with no menu open. Had either refused attempt remembered its
    // record, one row would be gone.
    QCOMPARE(view_->model().rowCount(), 2);
  }

  // In each case a row with the same path is back in the same place when the command runs. A
  // command that finds its record by row number or by path would act on it and fail here.
  void contextCommandOnVanishedRecordDoesNothing_data() {
    QTest::addColumn<int>("command");
    QTest::addColumn<bool>("clearFirst");
    QTest::newRow("open after a merge") << int(ui::kCmdOpen) << false;
    QTest::newRow("edit after a merge") << int(ui::kCmdEdit) << false;
    QTest::newRow("clear after a merge") << int(ui::kCmdClear) << false;
    QTest::newRow("open after clear view and a new record") << int(ui::kCmdOpen) << true;
  }
  void contextCommandOnVanishedRecordDoesNothing() {
    QFETCH(int, command);
    QFETCH(bool, clearFirst);
    Show(*engine_->document, {"/w/a.html"});
    Select(*view_, {0});
    std::unique_ptr<QMenu> menu = view_->ContextMenuAt(PointOf(*view_, 0));
    QVERIFY(menu);
    // While the menu is open a request for the same target arrives and merges.
    if (clearFirst) view_->model().Clear();
    Show(*engine_->document, {"/w/a.html"});
    ui::FindCommand(menu.get(), command)->trigger();
    // For "&Clear" this is the check that counts: the merged row must stay. For open and edit it
    // is the empty call list below.
    QCOMPARE(view_->model().rowCount(), 1);
    QVERIFY(shell_->calls.empty());
  }

  void contextOpenAndEditUseTheShell() {
    Show(*engine_->document, {"/w/a.html"});
    Select(*view_, {0});
    std::unique_ptr<QMenu> menu = view_->ContextMenuAt(PointOf(*view_, 0));
    ui::FindCommand(menu.get(), ui::kCmdOpen)->trigger();
    // The same menu serves two commands, so running the first must not make it forget its record.
    ui::FindCommand(menu.get(), ui::kCmdEdit)->trigger();
    QCOMPARE(shell_->calls, (std::vector<std::string>{"open /w/a.html", "edit /w/a.html"}));
  }

  void doubleClickOpensDocumentsOnly_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("runKind");
    QTest::addColumn<bool>("opens");
    QTest::newRow("document") << "/w/a.html" << 200 << 0 << true;
    QTest::newRow("program") << "/w/run.exe" << 0 << 2 << false;
    QTest::newRow("status") << "" << 404 << 0 << false;
  }
  void doubleClickOpensDocumentsOnly() {
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(int, runKind);
    QFETCH(bool, opens);
    Show(*engine_->document, {path.toStdString(), status, runKind});
    QWidget* viewport = view_->currentView()->viewport();
    // A double click is a press, a release and the double click on the same item.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, PointOf(*view_, 0));
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, PointOf(*view_, 0));
    // Exactly one call: the plain click before the double click must not open the document as
    // well.
    QCOMPARE(shell_->calls.size(), std::size_t(opens ? 1 : 0));
    if (opens) QCOMPARE(shell_->calls.front(), "open " + path.toStdString());
    // With two selected, nothing is opened.
    shell_->calls.clear();
    Show(*engine_->document, {"/w/b.html"});
    Select(*view_, {0, 1});
    // Called directly because a double click would first reduce the selection to one row.
    view_->OpenSelected();
    QVERIFY(shell_->calls.empty());
  }

  void shownTextHasNoControlCharacters() {
    // The hex escape ends at "[", which is not a hex digit, so the path holds the bytes 1B and 0A.
    // They go into both the path and the URL to reach several columns.
    Show(*engine_->document, {"/w/evil\x1b[2J\n.html", 200, 0, "/evil\x1b[2J\n.html"});
    for (int column = 0; column < kColumnCount; ++column) {
      const QString text = Cell(*view_, 0, column);
      for (QChar c : text) QVERIFY2(c.unicode() >= 32 && c.unicode() != 127, qPrintable(text));
    }
    // Each control character becomes a percent sign and two hex digits: 1B gives %1B and the line
    // feed gives %0A. The printable "[2J" stays as it is.
    QCOMPARE(Cell(*view_, 0, 0), QStringLiteral("evil%1B[2J%0A.html"));
  }

  void headingsAndWidths() {
    const QStringList headings{"Hit Name",      "In Folder",       "#Hits",
                               "Time Last Hit", "Last Refered By", "Last URL"};
    const int widths[] = {150, 200, 50, 140, 225, 200};
    auto* details = view_->findChild<QTreeView*>();
    for (int column = 0; column < kColumnCount; ++column) {
      QCOMPARE(view_->model().headerData(column, Qt::Horizontal, Qt::DisplayRole).toString(),
               headings[column]);
      // The laid-out widths are the least; a heading or seven digits of "#Hits" may need more.
      QVERIFY2(details->columnWidth(column) >= widths[column], qPrintable(headings[column]));
      QVERIFY2(details->columnWidth(column) >= details->header()->sectionSizeHint(column),
               qPrintable(headings[column]));
    }
    QVERIFY(details->columnWidth(kColumnHits) >
            details->fontMetrics().horizontalAdvance(QStringLiteral("9999999")));
  }
};

QTEST_MAIN(HitViewTest)
#include "hit_view_test.moc"
