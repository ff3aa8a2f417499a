// The tray icon: what reaches the desktop's notification area and when, the tooltip's length,
// the menu's default item, and which clicks do something.

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QStyle>
#include <QTest>
#include <QWidget>

#include "ui/tray_icon.h"

namespace {

// Records every call that reaches the notification area, then makes it.
class WatchedTray final : public ui::CTrayIcon {
 public:
  QStringList calls;

 protected:
  // The operation's number indexes kNames, so the names must stay in the order of NotifyOp's
  // values, and a new operation needs a name here too. The call is noted before it is passed on,
  // so it counts whatever the desktop makes of it.
  bool NotifyShell(NotifyOp op) override {
    static const char* const kNames[] = {"add", "icon", "tip", "delete"};
    calls << QString::fromLatin1(kNames[static_cast<int>(op)]);
    return CTrayIcon::NotifyShell(op);
  }
};

// A function rather than a constant, because the style can be asked for only once the QApplication
// exists.
QIcon SomeIcon() { return QApplication::style()->standardIcon(QStyle::SP_ComputerIcon); }

}  // namespace

class TrayTest : public QObject {
  Q_OBJECT

 private slots:
  // Show returns whether the icon was shown before the call, which is why the first Show(true)
  // with a picture gives false and the second true. SetTooltip returns false on a hidden icon and
  // true on a shown one.
  void showAndHideReachTheHostOnce() {
    WatchedTray tray;
    // Without a picture nothing is added.
    QCOMPARE(tray.Show(true), false);
    QVERIFY(!tray.isShown());
    QCOMPARE(tray.calls, QStringList{});
    // What is set before showing is stored and goes with the add.
    QCOMPARE(tray.SetTooltip(QStringLiteral("Tolvan Personal Web Server")), false);
    tray.SetIconHandle(SomeIcon());
    QCOMPARE(tray.calls, QStringList{});
    QCOMPARE(tray.Show(true), false);
    QCOMPARE(tray.Show(true), true);
    QCOMPARE(tray.calls, QStringList{"add"});
    QVERIFY(tray.isShown());
    QCOMPARE(tray.SetTooltip(QStringLiteral("other")), true);
    tray.SetIconHandle(SomeIcon());
    QCOMPARE(tray.Show(false), true);
    QCOMPARE(tray.Show(false), false);
    QCOMPARE(tray.calls, (QStringList{"add", "tip", "icon", "delete"}));
    // An empty picture takes a shown icon away.
    tray.Show(true);
    tray.SetIconHandle(QIcon());
    QVERIFY(!tray.isShown());
    // The first four calls were checked above; mid(4) leaves the two that the last Show(true) and
    // the empty picture caused.
    QCOMPARE(tray.calls.mid(4), (QStringList{"add", "delete"}));
  }

  void tooltipIsCutTo63Characters_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("kept");
    const QString sixtyThree(63, 'x');
    QTest::newRow("short") << "Tolvan Personal Web Server"
                           << "Tolvan Personal Web Server";
    QTest::newRow("63") << sixtyThree << sixtyThree;
    // The boundary: 63 x's pass whole, and of 63 x's and a y only the y is dropped.
    QTest::newRow("64") << sixtyThree + "y" << sixtyThree;
    QTest::newRow("200") << QString(200, 'z') << QString(63, 'z');
  }
  void tooltipIsCutTo63Characters() {
    QFETCH(QString, text);
    QFETCH(QString, kept);
    WatchedTray tray;
    tray.SetIconHandle(SomeIcon());
    tray.Show(true);
    tray.SetTooltip(text);
    QCOMPARE(tray.tooltip(), kept);
  }

  void emptyTooltipOnEmptyChangesNothing() {
    WatchedTray tray;
    tray.SetIconHandle(SomeIcon());
    tray.Show(true);
    // True says only that the icon is shown. The text equals the one already held, so no "tip"
    // call follows the "add".
    QCOMPARE(tray.SetTooltip(QString()), true);
    QCOMPARE(tray.calls, QStringList{"add"});
  }

  void onlyTheDoubleClickRunsTheDefaultCommand_data() {
    QTest::addColumn<int>("reason");
    QTest::addColumn<bool>("runs");
    QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << true;
    QTest::newRow("single click") << int(QSystemTrayIcon::Trigger) << false;
    QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick) << false;
    QTest::newRow("context") << int(QSystemTrayIcon::Context) << false;
    QTest::newRow("unknown") << int(QSystemTrayIcon::Unknown) << false;
  }
  void onlyTheDoubleClickRunsTheDefaultCommand() {
    QFETCH(int, reason);
    QFETCH(bool, runs);
    QWidget owner;
    QMenu menu;
    int opened = 0;
    int stopped = 0;
    // Two counters, so that a click running the wrong item is told apart from one running nothing.
    QObject::connect(menu.addAction(QStringLiteral("Open Tolvan Personal Web Server")),
                     &QAction::triggered, [&] { ++opened; });
    QObject::connect(menu.addAction(QStringLiteral("Stop the Server")), &QAction::triggered,
                     [&] { ++stopped; });
    WatchedTray tray;
    tray.SetOwner(&owner);
    // The items are added before SetMenu, because the default item is expected to be there as soon
    // as it returns.
    tray.SetMenu(&menu);
    // The first item is the default one, drawn in bold.
    QCOMPARE(menu.defaultAction(), menu.actions().front());
    QVERIFY(menu.actions().front()->font().bold());
    QVERIFY(!menu.actions().back()->font().bold());
    tray.OnActivated(static_cast<QSystemTrayIcon::ActivationReason>(reason));
    QCOMPARE(opened, runs ? 1 : 0);
    QCOMPARE(stopped, 0);
  }

  void withoutOwnerOrMenuTheMouseDoesNothing() {
    QMenu menu;
    int opened = 0;
    QObject::connect(menu.addAction(QStringLiteral("Open")), &QAction::triggered,
                     [&] { ++opened; });
    WatchedTray tray;
    tray.SetMenu(&menu);
    tray.OnActivated(QSystemTrayIcon::DoubleClick);
    QCOMPARE(opened, 0);
    // A menu without a default item shows the owner instead.
    QWidget owner;
    QMenu empty;
    WatchedTray bare;
    bare.SetOwner(&owner);
    bare.SetMenu(&empty);
    bare.OnActivated(QSystemTrayIcon::DoubleClick);
    // The test never shows the owner itself, so it can be visible only through the double click.
    QVERIFY(owner.isVisible());
  }
};

QTEST_MAIN(TrayTest)
#include "tray_test.moc"
