// What every user reaches, under any font and scale (ctest runs this at 1x and 2x, with the
// default font and a 14 pt one): no dialog smaller than its contents, each shown centred and
// with a close button alone; every focusable widget named for a screen reader; Shift+F10 opens
// the context menu, whose prompts reach the status bar; the main window wide enough for its
// columns at first start, within the screen.

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <functional>

#include "ui/about_dialog.h"
#include "ui/commands.h"
#include "ui/main_frame.h"
#include "ui/modal.h"
#include "ui/options_sheet.h"
#include "ui/root_dialogs.h"
#include "ui/tests/ui_test_support.h"
#include "ui/tpws_view.h"

namespace {

QString Describe(const QWidget* widget) {
  QString text;
  if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) text = button->text();
  if (const auto* label = qobject_cast<const QLabel*>(widget)) text = label->text();
  return QStringLiteral("%1 %2 \"%3\"")
      .arg(QString::fromLatin1(widget->metaObject()->className()), widget->objectName(),
           text.left(30));
}

// What of the window is cut: a widget smaller than the least size its contents need, or
// reaching past its parent; a tab bar that scrolls or cuts a tab.
QStringList Cut(QWidget* window) {
  QStringList cut;
  const QSize least = window->minimumSizeHint();
  if (window->width() < least.width() || window->height() < least.height())
    cut << QStringLiteral("the window %1x%2 < %3x%4")
               .arg(window->width())
               .arg(window->height())
               .arg(least.width())
               .arg(least.height());
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(window) || widget->isWindow()) continue;
    const QSize needed = widget->minimumSizeHint();
    if (needed.isValid() &&
        (widget->width() < needed.width() || widget->height() < needed.height()))
      cut << QStringLiteral("%1: %2x%3 < %4x%5")
                 .arg(Describe(widget))
                 .arg(widget->width())
                 .arg(widget->height())
                 .arg(needed.width())
                 .arg(needed.height());
    if (!widget->parentWidget()->rect().contains(widget->geometry()))
      cut << Describe(widget) + QStringLiteral(": past its parent");
    if (auto* tabs = qobject_cast<QTabBar*>(widget)) {
      for (int i = 0; i < tabs->count(); ++i)
        if (!tabs->rect().contains(tabs->tabRect(i)))
          cut << QStringLiteral("tab \"%1\" cut").arg(tabs->tabText(i));
      for (QToolButton* arrow : tabs->findChildren<QToolButton*>())
        if (arrow->isVisible()) cut << QStringLiteral("the tabs scroll");
    }
  }
  return cut;
}

// The focusable objects of the accessible tree under the window that have no name.
void Unnamed(QAccessibleInterface* node, QStringList& unnamed, int depth = 0) {
  if (!node || depth > 40) return;
  const QAccessible::State state = node->state();
  if (state.focusable && !state.invisible && node->text(QAccessible::Name).trimmed().isEmpty()) {
    const QObject* object = node->object();
    unnamed << QStringLiteral("role %1: %2")
                   .arg(node->role())
                   .arg(object ? QString::fromLatin1(object->metaObject()->className()) + " " +
                                     object->objectName()
                               : QStringLiteral("?"));
  }
  for (int i = 0; i < node->childCount(); ++i) Unnamed(node->child(i), unnamed, depth + 1);
}
QStringList Unnamed(QWidget* window) {
  QStringList unnamed;
  Unnamed(QAccessible::queryAccessibleInterface(window), unnamed);
  return unnamed;
}

// The checks of a dialog as it is shown: nothing cut, everything named, a close button alone.
void CheckShown(QWidget* dialog, const QString& what, QStringList& faults) {
  for (const QString& each : Cut(dialog)) faults << what + ": " + each;
  for (const QString& each : Unnamed(dialog)) faults << what + ": no accessible name: " + each;
  const Qt::WindowFlags flags = dialog->windowFlags();
  if (!(flags & Qt::WindowCloseButtonHint) ||
      (flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)))
    faults << what + ": more than a close button";
}

// Runs a dialog as the program does (`run` opens it); `check` sees it shown, then it is closed.
void RunShown(const std::function<void()>& run, const std::function<void(QDialog*)>& check) {
  bool checked = false;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    check(dialog);
    checked = true;
    dialog->reject();
  });
  run();
  QVERIFY(checked);
}

}  // namespace

class ReachTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<uitest::Engine> engine_;
  uitest::RecordingShell shell_;

 private slots:
  void init() {
    engine_ = std::make_unique<uitest::Engine>();
    engine_->document->OnNewDocument();
  }
  void cleanup() { engine_.reset(); }

  void optionsSheetShowsEveryPageWhole() {
    ui::CMainFrame frame(*engine_->document, "a-host-name-of-some-length", false, shell_);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    ui::COptionsSheet sheet(*engine_->document, "myhost", &frame);
    QStringList faults;
    RunShown([&] { ui::RunModal(sheet); },
             [&](QDialog*) {
               for (int page = 0; page < sheet.tabs()->count(); ++page) {
                 sheet.tabs()->setCurrentIndex(page);
                 QCoreApplication::processEvents();
                 CheckShown(&sheet, sheet.tabs()->tabText(page), faults);
               }
             });
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
  }

  void sheetMnemonicsAreOneEach() {
    ui::COptionsSheet sheet(*engine_->document, "myhost");
    QCOMPARE(sheet.applyButton()->text(), QStringLiteral("A&pply"));
    QStringList keys;
    for (QAbstractButton* button : sheet.findChildren<QAbstractButton*>()) {
      const qsizetype at = button->text().indexOf('&');
      if (at >= 0 && at + 1 < button->text().size())
        keys << button->text().mid(at + 1, 1).toLower() + " " + button->text();
    }
    keys.sort();
    for (qsizetype i = 1; i < keys.size(); ++i)
      QVERIFY2(keys[i].front() != keys[i - 1].front(), qPrintable(keys.join(", ")));
  }

  void startUpDialogsAreWholeAndCentredOnTheScreen_data() {
    QTest::addColumn<int>("dialog");
    QTest::newRow("109: create the root folder") << 109;
    QTest::newRow("130: not a folder") << 130;
    QTest::newRow("100: about") << 100;
    QTest::newRow("a message box") << 0;
  }
  void startUpDialogsAreWholeAndCentredOnTheScreen() {
    QFETCH(int, dialog);
    // The frame of a start is hidden behind the tray while the start-up dialogs are open.
    ui::CMainFrame frame(*engine_->document, "myhost", true, shell_);
    std::unique_ptr<QDialog> shown;
    if (dialog == 109) shown = std::make_unique<ui::CCreateRootDlg>(&frame.view());
    if (dialog == 130) shown = std::make_unique<ui::CRootNotFolderDlg>(&frame.view());
    if (dialog == 100) shown = std::make_unique<ui::CAboutDialog>(&frame);
    auto run = [&] {
      if (shown)
        ui::RunModal(*shown);
      else
        ui::ShowModalMessage(&frame.view(), QMessageBox::Warning, "/a/path/that/failed",
                             "Create Directory failed:\n/a/path/that/failed");
    };
    QStringList faults;
    QPoint offCentre;
    RunShown(run, [&](QDialog* open) {
      CheckShown(open, QString::number(dialog), faults);
      // In the middle of the screen; one larger than the screen (the offscreen screen is
      // small) starts at its left or top edge instead.
      const QRect screen = open->screen()->availableGeometry();
      QRect expected(QPoint(), open->frameGeometry().size());
      expected.moveCenter(screen.center());
      if (expected.width() > screen.width()) expected.moveLeft(screen.left());
      if (expected.height() > screen.height()) expected.moveTop(screen.top());
      offCentre = open->frameGeometry().topLeft() - expected.topLeft();
    });
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    QVERIFY2(
        offCentre.manhattanLength() <= 4,
        qPrintable(QStringLiteral("%1,%2 from the middle").arg(offCentre.x()).arg(offCentre.y())));
  }

  void mainWindowFitsItsColumnsAndIsNamed() {
    ui::CMainFrame frame(*engine_->document, "myhost", false, shell_);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    const int available = frame.screen()->availableGeometry().width();
    QVERIFY(frame.width() <= available);
    QCOMPARE(frame.width(), std::min(std::max(760, frame.view().ColumnsWidth()), available));
    QStringList unnamed = Unnamed(&frame);
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join('\n')));
    auto* details = frame.view().findChild<QTreeView*>();
    QCOMPARE(QAccessible::queryAccessibleInterface(details)->text(QAccessible::Name),
             QStringLiteral("Hits"));
  }

  void shiftF10OpensTheContextMenuWithItsPrompts() {
    ui::CMainFrame frame(*engine_->document, "myhost", false, shell_);
    uitest::Show(*engine_->document, {"/w/a.html"});
    frame.show();
    QVERIFY(QTest::qWaitForWindowActive(&frame));
    QAbstractItemView* list = frame.view().currentView();
    list->selectionModel()->select(frame.view().model().index(0, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    list->setFocus();
    QString opened;
    QStringList prompts;
    QTimer::singleShot(0, &frame, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (!menu) return;
      opened = menu->objectName();
      // Each item's prompt while the mouse is on it.
      for (int command : {ui::kCmdOpen, ui::kCmdEdit, ui::kCmdClear}) {
        menu->setActiveAction(ui::FindCommand(menu, command));
        prompts << frame.statusBar()->currentMessage();
      }
      menu->close();
    });
    QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier);
    QCOMPARE(opened, QStringLiteral("132/0"));
    QCOMPARE(prompts, (QStringList{"Open this document", "Edit this document",
                                   "Clear this item from the server's tracking view"}));
    // The prompt goes with the menu.
    QCOMPARE(frame.statusBar()->currentMessage(), QString());
  }
};

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setStyle(QStringLiteral("Fusion"));
  if (const int points = qEnvironmentVariableIntValue("TPWS_TEST_FONT_POINTS"); points > 0) {
    QFont font = QApplication::font();
    font.setPointSize(points);
    QApplication::setFont(font);
  }
  ReachTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "reach_test.moc"
