// The main window: its menus, the uptime pane, closing, ending the program with the settings
// saved, the caption.

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTest>

#include "platform/clock.h"
#include "platform/registry_file.h"
#include "ui/commands.h"
#include "ui/main_frame.h"
#include "ui/tests/ui_test_support.h"
#include "ui/tpws_view.h"
#include "ui/tray_icon.h"

namespace {

// Each item as "menu|text|command|status prompt|tooltip", separators as "menu|-".
QStringList Items(const QList<QAction*>& actions, const QString& menu) {
  // Flattens a menu into strings, so that a whole menu can be compared at once and a failure names
  // the item that differs.
  QStringList items;
  for (const QAction* action : actions) {
    if (action->isSeparator()) {
      items << menu + QStringLiteral("|-");
      continue;
    }
    // Qt's own tooltip, the text without "&" and "...", counts as none ("&About..." has
    // "About" either way).
    QString tip = action->toolTip();
    // For "&Properties..." this gives "Properties", which Qt also offers as the tooltip, so it is
    // left out. "Toggle StatusBar" differs from "Status Bar" and is kept.
    QString plain = action->text().remove('&');
    if (plain.endsWith(QStringLiteral("..."))) plain.chop(3);
    if (tip == plain) tip.clear();
    items << QStringLiteral("%1|%2|%3|%4|%5")
                 .arg(menu, action->text())
                 .arg(ui::CommandOf(action))
                 .arg(action->statusTip(), tip);
  }
  return items;
}

}  // namespace

class FrameTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<uitest::Engine> engine_;
  uitest::RecordingShell shell_;

  // The document is opened before the frame is built; the tests count on it listening from then
  // on.
  std::unique_ptr<ui::CMainFrame> MakeFrame(bool hasTray) {
    engine_->document->OnNewDocument();
    return std::make_unique<ui::CMainFrame>(*engine_->document, "myhost", hasTray, shell_);
  }

 private slots:
  void init() { engine_ = std::make_unique<uitest::Engine>(); }
  // The fake clocks read a local variable of the test that set them, so the clock is dropped as
  // soon as that test ends, also when a check failed and it returned early.
  void cleanup() {
    platform::SetClock(nullptr);
    engine_.reset();
  }

  // Pins the order, numbers and prompts of all the items, so adding or moving a command means
  // changing this list as well.
  void menusHaveEveryItemNumberAndPrompt() {
    auto frame = MakeFrame(true);
    QStringList items;
    for (QAction* menu : frame->menuBar()->actions())
      items << Items(menu->menu()->actions(), menu->text());
    const QStringList expected{
        "&Server|&Restart|32787|Restart the server listen connection|",
        "&Server|Open in &Browser|40001|Open the served root folder in the web browser|",
        "&Server|-",
        "&Server|&Properties...|32776|Edit the server configuration options|",
        "&Server|-",
        "&Server|E&xit|57665|Quit the server; no longer provide HTTP service|",
        "&View|&Status Bar|59393|Show or hide the status bar|Toggle StatusBar",
        "&View|-",
        "&View|Lar&ge Icons|32771|View hit documents as large icons|",
        "&View|&Small Icons|32772|View hit documents as small icons|",
        "&View|&List|32773|View hit documents in a list|",
        "&View|&Details|32774|View details of hit documents|",
        "&View|-",
        "&View|&Clear View|32775|Clear view of all hit documents; reset all counts|",
        "&Help|&About...|57664|Display program information, version number and copyright|",
    };
    QCOMPARE(items, expected);
    // "136" is only the label given to the tray menu in this comparison. Open in Browser has the
    // same number and prompt here as in the Server menu.
    QCOMPARE(Items(frame->trayMenu()->actions(), "136"),
             (QStringList{"136|Open Tolvan Personal Web Server|32788||",
                          "136|Open in &Browser|40001|Open the served root folder in the web "
                          "browser|",
                          "136|Stop the Server|32789||"}));
    QCOMPARE(frame->idlePane()->text(), QStringLiteral("Waiting for web accesses..."));
  }

  void paneKeysChangeNothing() {
    auto frame = MakeFrame(true);
    frame->show();
    QVERIFY(QTest::qWaitForWindowExposed(frame.get()));
    // Puts one row in the list, so that the checks below would notice if a key cleared it or
    // changed the view.
    uitest::Show(*engine_->document, {"/w/a.html"});
    const QString title = frame->windowTitle();
    QTest::keyClick(frame.get(), Qt::Key_F6);
    QTest::keyClick(frame.get(), Qt::Key_F6, Qt::ShiftModifier);
    // Shows that F6 is bound to a command; otherwise the test would also pass with no such key.
    QVERIFY(ui::FindCommand(frame.get(), ui::kCmdNextPane));
    QCOMPARE(ui::FindCommand(frame.get(), ui::kCmdNextPane)->shortcut(), QKeySequence(Qt::Key_F6));
    QCOMPARE(frame->view().viewMode(), ui::ViewMode::kDetails);
    QCOMPARE(frame->view().model().rowCount(), 1);
    QVERIFY(frame->isVisible());
    QCOMPARE(frame->windowTitle(), title);
  }

  void uptimeTexts_data() {
    QTest::addColumn<bool>("listening");
    QTest::addColumn<qint64>("span");
    QTest::addColumn<QString>("text");
    // The 5000 seconds would read 01h 23m if they counted, so this row shows that a closed
    // listener gives zero.
    QTest::newRow("not listening") << false << qint64(5000) << "Uptime: 00h 00m";
    QTest::newRow("just started") << true << qint64(59) << "Uptime: 00h 00m";
    // 7530 seconds: the last 30 are dropped, not rounded up.
    QTest::newRow("2h 5m") << true << qint64(2 * 3600 + 5 * 60 + 30) << "Uptime: 02h 05m";
    QTest::newRow("23h 59m") << true << qint64(86400 - 1) << "Uptime: 23h 59m";
    // 86400 is the first span with a day part; one second less still reads 23h 59m.
    QTest::newRow("one day") << true << qint64(86400) << "Uptime: 1d 00h 00m";
    QTest::newRow("3d 4h 9m") << true << qint64(3 * 86400 + 4 * 3600 + 9 * 60)
                              << "Uptime: 3d 04h 09m";
    // The day count is neither padded nor limited to two digits.
    QTest::newRow("100 days") << true << qint64(100 * 86400 + 60) << "Uptime: 100d 00h 01m";
  }
  void uptimeTexts() {
    QFETCH(bool, listening);
    QFETCH(qint64, span);
    QFETCH(QString, text);
    platform::TimeValue now = 2000000000;
    platform::SetClock([&now] { return now; });
    auto frame = MakeFrame(true);
    if (!listening) engine_->document->StopListening();
    // The start is moved back and the clock stands still, so the span is exact however long the
    // test takes.
    engine_->document->listenStartTime = now - span;
    // The pane changes when the timer fires, not before.
    QCOMPARE(frame->uptimeTimer().interval(), 30000);
    QVERIFY(frame->uptimeTimer().isActive());
    // timeout is a private signal of QTimer and cannot be emitted from here, so it is invoked by
    // name. The direct connection runs it before the call returns, and the test need not wait 30
    // seconds.
    QVERIFY(QMetaObject::invokeMethod(&frame->uptimeTimer(), "timeout", Qt::DirectConnection));
    QCOMPARE(frame->uptimePane()->text(), text);
  }

  void restartStartsTheUptimeAgain() {
    platform::TimeValue now = 2000000000;
    platform::SetClock([&now] { return now; });
    auto frame = MakeFrame(true);
    // 10800 seconds later, which the pane shows as 03h 00m.
    now += 3 * 3600;
    frame->UpdateUptime();
    QCOMPARE(frame->uptimePane()->text(), QStringLiteral("Uptime: 03h 00m"));
    // The clock does not move after this, so 00h 00m below can only come from a new start time.
    ui::FindCommand(frame.get(), ui::kCmdRestart)->trigger();
    QVERIFY(engine_->document->listenSocket);
    frame->UpdateUptime();
    QCOMPARE(frame->uptimePane()->text(), QStringLiteral("Uptime: 00h 00m"));
  }

  void closeHidesOrMinimises_data() {
    QTest::addColumn<bool>("hasTray");
    QTest::newRow("with a tray: hidden") << true;
    QTest::newRow("without a tray: minimised") << false;
  }
  void closeHidesOrMinimises() {
    QFETCH(bool, hasTray);
    auto frame = MakeFrame(hasTray);
    QCOMPARE(frame->trayIcon() != nullptr, hasTray);
    frame->show();
    QVERIFY(QTest::qWaitForWindowExposed(frame.get()));
    // close() returns false when the window's closeEvent ignores the event.
    QVERIFY(!frame->close());  // the close is refused
    // Qt counts a minimised window as visible, so without a tray both isVisible and isMinimized
    // are true.
    QCOMPARE(frame->isVisible(), !hasTray);
    QCOMPARE(frame->isMinimized(), !hasTray);
    QVERIFY(!frame->ended());
    QVERIFY(engine_->document->listenSocket);
    if (hasTray) QVERIFY(frame->trayIcon()->isShown());
    // "Open Tolvan Personal Web Server" brings it back.
    if (hasTray) {
      ui::FindCommand(frame->trayMenu(), ui::kCmdShowWindow)->trigger();
      QVERIFY(frame->isVisible());
    }
  }

  void endingSavesTheSettings_data() {
    QTest::addColumn<int>("command");
    QTest::newRow("E&xit") << int(ui::kCmdExit);
    QTest::newRow("Stop the Server") << int(ui::kCmdStopServer);
  }
  void endingSavesTheSettings() {
    QFETCH(int, command);
    auto frame = MakeFrame(true);
    QVERIFY(engine_->document->listenSocket);
    // "?" stands for a setting that is not stored. Seeing it here proves that the "1" found later
    // was written by ending the program.
    QCOMPARE(engine_->StoredSetting("LoggingOn").value_or("?"), std::string("?"));
    engine_->document->logHits = true;
    engine_->document->serverName = "changed.example";
    // The two commands live in different menus, so each is looked up where the user finds it.
    QAction* action = command == ui::kCmdExit ? ui::FindCommand(frame->menuBar(), command)
                                              : ui::FindCommand(frame->trayMenu(), command);
    QVERIFY(action);
    action->trigger();
    QVERIFY(frame->ended());
    QVERIFY(!frame->trayIcon()->isShown());
    QVERIFY(!engine_->document->listenSocket);
    QCOMPARE(engine_->StoredSetting("LoggingOn").value_or("?"), std::string("1"));
    QCOMPARE(engine_->StoredSetting("ServerName").value_or("?"), std::string("changed.example"));
    // Only once, however often it is asked.
    engine_->document->logHits = false;
    // logHits is false by now, so a second save would change the stored "1".
    ui::FindCommand(frame->menuBar(), ui::kCmdExit)->trigger();
    QCOMPARE(engine_->StoredSetting("LoggingOn").value_or("?"), std::string("1"));
  }

  void theWindowKeepsItsPlaceWhileHiddenAndAcrossRuns() {
    auto frame = MakeFrame(true);
    frame->KeepPlaceIn(&engine_->store);
    frame->ShowWindow();
    QVERIFY(QTest::qWaitForWindowExposed(frame.get()));
    const QRect placed(37, 41, 700, 380);
    frame->setGeometry(placed);
    QCOMPARE(frame->geometry(), placed);
    frame->close();  // hides behind the tray
    QVERIFY(!frame->isVisible());
    frame->move(300, 200);  // as a window manager that maps it anew would
    ui::FindCommand(frame->trayMenu(), ui::kCmdShowWindow)->trigger();
    QVERIFY(frame->isVisible());
    QCOMPARE(frame->geometry(), placed);
    frame->close();
    ui::FindCommand(frame->trayMenu(), ui::kCmdStopServer)->trigger();

    // Stored as decimal text values of their own, under the program's key.
    platform::RegistryFile reread(engine_->storePath);
    reread.Load();
    QStringList stored;
    for (const char* name : ui::CMainFrame::kWindowValues)
      stored << QString::fromStdString(
          reread.GetString(ui::CMainFrame::kWindowKey, name).value_or("?"));
    QCOMPARE(stored, (QStringList{"37", "41", "700", "380"}));

    // The next run's window opens there.
    frame.reset();
    engine_ = std::make_unique<uitest::Engine>();
    engine_->store.Load();
    for (const char* name : ui::CMainFrame::kWindowValues)
      QVERIFY(engine_->store.SetString(ui::CMainFrame::kWindowKey, name,
                                       reread.GetString(ui::CMainFrame::kWindowKey, name).value()));
    auto next = MakeFrame(true);
    next->KeepPlaceIn(&engine_->store);
    next->ShowWindow();
    QVERIFY(QTest::qWaitForWindowExposed(next.get()));
    QCOMPARE(next->geometry(), placed);
  }

  void captionFollowsTheTitle() {
    auto frame = MakeFrame(true);
    // Taken from the document, so the test does not depend on a particular port.
    const std::string port = std::to_string(engine_->document->port);
    QCOMPARE(frame->windowTitle().toStdString(),
             "default (http://localhost:" + port + ") - Tolvan Personal Web Server");
    engine_->document->StopListening();
    // The caption is compared after SetTitle, which works the title out again from the listener's
    // state.
    engine_->document->SetTitle();
    QCOMPARE(frame->windowTitle(),
             QStringLiteral("default (Error! Not Listening!) - Tolvan Personal Web Server"));
  }

  void aboutBoxShowsTheBuild() {
    auto frame = MakeFrame(true);
    QString build;
    QString caption;
    uitest::ModalAnswerer answerer;
    // The answer has to be queued before the command is triggered, because trigger does not return
    // until the modal dialog is closed. The texts are copied out while the dialog is still open.
    answerer.Then([&](QWidget* modal) {
      build = modal->findChild<QLabel*>(QStringLiteral("1007"))->text();
      caption = modal->windowTitle();
      qobject_cast<QDialog*>(modal)->accept();
    });
    ui::FindCommand(frame->menuBar(), ui::kCmdAbout)->trigger();
    QVERIFY(answerer.done());
    // Exactly one dialog appeared, the one named "100".
    QCOMPARE(answerer.seen, std::vector<QString>{"100"});
    QCOMPARE(build, QStringLiteral("Version 2.5 (Build 440)"));
    QCOMPARE(caption, QStringLiteral("Tolvan Personal Web Server"));
  }

  void openInBrowserOpensTheServedAddress() {
    auto frame = MakeFrame(true);
    ui::FindCommand(frame->menuBar(), ui::kCmdOpenInBrowser)->trigger();
    // The recording shell notes the request as text instead of starting a browser.
    QCOMPARE(shell_.calls.back(),
             "url http://localhost:" + std::to_string(engine_->document->port) + "/");
  }
};

// Supplies main with a QApplication and runs the private slots, with init and cleanup around each
// test and each data row. The moc file is included below because the Q_OBJECT class is defined in
// this source file.
QTEST_MAIN(FrameTest)
#include "frame_test.moc"
