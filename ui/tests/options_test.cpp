// The options sheet: what each page shows and enables, the checks made when a page is left,
// OK, Cancel, Apply and Reset, pages written only when shown, and the restart after a
// changed port.

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include "platform/files.h"
#include "ui/main_frame.h"
#include "ui/options_sheet.h"
#include "ui/tests/ui_test_support.h"

namespace {

// Finds a control by its object name, which is its number in decimal. Numbers repeat between pages
// (1001 is a radio button on the Server Name page and the edit field on Root Dir), so the search
// starts at one page. No match of that type gives null, which callers do not check.
template <typename Widget>
Widget* Control(QWidget* page, int id) {
  return page->findChild<Widget*>(QString::number(id));
}

// A click on a check box's or radio button's indicator (its middle may be empty space).
void ClickButton(QWidget* button) {
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
}

// Compared in full with what the answerer saw, so it must match the message letter for letter,
// with the caption and colon in front.
constexpr const char kBadRoot[] =
    "Tolvan Personal Web Server: The specified root directory either does not exists or is not "
    "a directory.";

}  // namespace

class OptionsTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<uitest::Engine> engine_;
  std::unique_ptr<ui::COptionsSheet> sheet_;

  CTpwsDoc& document() { return *engine_->document; }
  // Call this after setting the document's values, since the pages show what is stored. A failed
  // QVERIFY here returns from this helper only, not from the test.
  void OpenSheet() {
    sheet_ = std::make_unique<ui::COptionsSheet>(document(), "myhost");
    sheet_->show();
    QVERIFY(QTest::qWaitForWindowExposed(sheet_.get()));
  }
  // Leaves the current page for another one; true when the sheet let it go.
  bool GoTo(int page) {
    sheet_->tabs()->setCurrentIndex(page);
    // The index is read back because a page that refuses its input stays current. Pages are
    // numbered 0 General, 1 Root Dir and 2 Server Name.
    return sheet_->tabs()->currentIndex() == page;
  }

 private slots:
  void init() {
    engine_ = std::make_unique<uitest::Engine>();
    document().OnNewDocument();
  }
  void cleanup() {
    // The sheet works on the engine's document, so it is destroyed first.
    sheet_.reset();
    engine_.reset();
  }

  void generalPageEnablesIconsByTheListingClick() {
    document().allowListing = false;
    document().showListingIcons = true;
    OpenSheet();
    QWidget* page = &sheet_->general();
    auto* allow = Control<QCheckBox>(page, 1006);
    auto* icons = Control<QCheckBox>(page, 1005);
    QVERIFY(!allow->isChecked());
    QVERIFY(icons->isEnabled());  // at opening, whatever the listing setting
    ClickButton(allow);
    QVERIFY(icons->isEnabled());
    ClickButton(allow);
    QVERIFY(!icons->isEnabled());
    ClickButton(Control<QCheckBox>(page, 1007));
    auto* keepAlive = Control<QCheckBox>(page, 1009);
    QVERIFY(!keepAlive->isChecked());  // off unless chosen
    ClickButton(keepAlive);
    sheet_->accept();
    QCOMPARE(document().allowListing, false);
    QCOMPARE(document().logHits, true);
    QCOMPARE(document().showListingIcons, true);
    QCOMPARE(document().keepAlive, true);
  }

  void generalPageTurnsLiveReloadOnAndOff() {
    QVERIFY(!document().liveReload);
    OpenSheet();
    auto* box = Control<QCheckBox>(&sheet_->general(), 1030);
    QCOMPARE(box->text(), QStringLiteral("Reload pages when files &change"));
    QVERIFY(!box->isChecked());
    ClickButton(box);
    sheet_->accept();
    QVERIFY(document().liveReload);
    OpenSheet();
    box = Control<QCheckBox>(&sheet_->general(), 1030);
    QVERIFY(box->isChecked());
    ClickButton(box);
    sheet_->accept();
    QVERIFY(!document().liveReload);
  }

  // The sheet opens on the General page and is accepted there. The name and port must come through
  // untouched, since their page was never shown.
  void pagesNeverShownWriteNothing() {
    const std::string name = document().serverName;
    const int port = document().port;
    OpenSheet();
    sheet_->accept();
    QCOMPARE(document().serverName, name);
    QCOMPARE(document().port, port);
    QVERIFY(!document().restartNeeded);
  }

  void namePageNamesAndEnabling_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("storedChoice");
    QTest::addColumn<int>("click");  // 1006 default, 1001 this name, 0 none
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("choice");
    // Nothing is clicked or typed: showing the page and accepting is enough to replace "localhost"
    // with the host name.
    QTest::newRow("default replaces localhost") << "localhost" << 0 << 0 << ""
                                                << "myhost" << 0;
    // The stored name differs from the host name "myhost" only in case, so it counts as the same
    // and keeps its spelling.
    QTest::newRow("default equal but for case") << "MyHost" << 0 << 1006 << ""
                                                << "MyHost" << 0;
    QTest::newRow("this name") << "localhost" << 0 << 1001 << "web.example"
                               << "web.example" << 1;
    // An empty name cannot be kept, so the choice falls back from 1 to 0 and the host name is
    // stored.
    QTest::newRow("this name, empty: the default") << "old" << 1 << 1001 << ""
                                                   << "myhost" << 0;
    QTest::newRow("case only: unchanged") << "Web.Example" << 1 << 0 << "web.example"
                                          << "Web.Example" << 1;
  }
  void namePageNamesAndEnabling() {
    QFETCH(QString, stored);
    QFETCH(int, storedChoice);
    QFETCH(int, click);
    QFETCH(QString, typed);
    QFETCH(QString, name);
    QFETCH(int, choice);
    document().serverName = stored.toStdString();
    document().serverNameChoice = storedChoice;
    OpenSheet();
    QVERIFY(GoTo(2));
    QWidget* page = &sheet_->name();
    auto* edit = Control<QLineEdit>(page, 1008);
    // The name field is enabled exactly when "this name" is chosen, and shows the stored
    // name only then.
    QCOMPARE(edit->isEnabled(), storedChoice != 0);
    // With the default chosen the field is empty, even though the document does hold a name.
    QCOMPARE(edit->text(), storedChoice != 0 ? stored : QString());
    if (click) ClickButton(Control<QRadioButton>(page, click));
    if (click == 1001) {
      QVERIFY(edit->isEnabled());
      // Choosing "this name" also moves the focus to the field, so the user can type at once.
      QCOMPARE(sheet_->focusWidget(), edit);
    }
    if (click == 1006) QVERIFY(!edit->isEnabled());
    // setText works on a disabled field too, so the rows that keep the default pass through here
    // harmlessly with an empty text.
    edit->setText(typed);
    sheet_->accept();
    QCOMPARE(QString::fromStdString(document().serverName), name);
    QCOMPARE(document().serverNameChoice, choice);
    QVERIFY(!document().restartNeeded);
  }

  // An empty message means the page accepts the text. Text that is not a plain run of digits gets
  // the first message, and a number above 65535 gets the second.
  void portIsCheckedWhenThePageIsLeft_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    const QString positive = "Tolvan Personal Web Server: Please enter a positive integer.";
    const QString range =
        "Tolvan Personal Web Server: Please enter an integer between 0 and 65535.";
    QTest::newRow("empty") << "" << positive;
    QTest::newRow("letters") << "80a" << positive;
    QTest::newRow("negative") << "-1" << positive;
    QTest::newRow("too large") << "65536" << range;
    // Too big for a 64-bit integer, yet still reported as out of range. A failed conversion must
    // not be taken for text that is no number.
    QTest::newRow("far too large") << "99999999999999999999999" << range;
    QTest::newRow("0") << "0"
                       << "";
    QTest::newRow("65535") << "65535"
                           << "";
  }
  void portIsCheckedWhenThePageIsLeft() {
    QFETCH(QString, typed);
    QFETCH(QString, message);
    OpenSheet();
    QVERIFY(GoTo(2));
    auto* port = Control<QLineEdit>(&sheet_->name(), 1010);
    port->setText(typed);
    uitest::ModalAnswerer answerer;
    // The answer is queued before the page is left: the message box is modal and blocks inside
    // GoTo until something closes it.
    if (!message.isEmpty()) answerer.Then(uitest::Accept());
    const bool left = GoTo(0);
    QCOMPARE(left, message.isEmpty());
    if (!message.isEmpty()) {
      QCOMPARE(answerer.seen, std::vector<QString>{message});
      QCOMPARE(sheet_->focusWidget(), port);
      // OK is refused as well.
      answerer.Then(uitest::Accept());
      sheet_->accept();
      QVERIFY(sheet_->isVisible());
      // One box for each attempt: the first from changing the page, the second from OK.
      QCOMPARE(answerer.seen.size(), std::size_t(2));
    } else {
      // The page holds the new port as soon as it is left, before the sheet is accepted.
      QCOMPARE(sheet_->name().port, typed.toUInt());
    }
  }

  void aRefusingPageStaysShownBehindItsMessage() {
    OpenSheet();
    QVERIFY(GoTo(1));
    Control<QLineEdit>(&sheet_->root(), 1001)->setText(engine_->dir.path() + "/nothing-here");
    QTabBar* bar = sheet_->tabs()->tabBar();
    QWidget* shownBehind = nullptr;
    uitest::ModalAnswerer answerer;
    answerer.Then([&](QWidget* box) {
      shownBehind = sheet_->tabs()->currentWidget();
      uitest::Accept()(box);
    });
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(2).center());
    QVERIFY(uitest::WaitFor([&] { return answerer.done(); }));
    QCOMPARE(answerer.seen, std::vector<QString>{kBadRoot});
    QCOMPARE(shownBehind, static_cast<QWidget*>(&sheet_->root()));
    QCOMPARE(sheet_->tabs()->currentIndex(), 1);
    QVERIFY(!sheet_->name().created());
    // A folder that exists lets the click through.
    Control<QLineEdit>(&sheet_->root(), 1001)->setText(QString::fromStdString(engine_->root));
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(2).center());
    QCOMPARE(sheet_->tabs()->currentIndex(), 2);
  }

  void rootPageChecksAndStoresFullPaths_data() {
    QTest::addColumn<QString>("typed");   // relative to the engine's folder, which is current
    QTest::addColumn<QString>("stored");  // "" when the page refuses
    // "@" stands for the engine's folder in both columns, as its real path differs from run to
    // run.
    QTest::newRow("trailing slash") << "@/root/"
                                    << "@/root";
    QTest::newRow("relative") << "root"
                              << "@/root";
    QTest::newRow("dots") << "root/../root/./"
                          << "@/root";
    // Removing the trailing slash, as in the first row, would leave nothing here, so the top
    // folder has to keep it.
    QTest::newRow("top stays /") << "/"
                                 << "/";
    QTest::newRow("home") << "~"
                          << "~";
    QTest::newRow("missing") << "nothing-here"
                             << "";
    // The path exists but is no folder, so a check for existence alone would let it through.
    QTest::newRow("a file") << "registry.reg"
                            << "";
  }
  void rootPageChecksAndStoresFullPaths() {
    QFETCH(QString, typed);
    QFETCH(QString, stored);
    const QString base = engine_->dir.path();
    const QString previous = QDir::currentPath();
    // Relative paths are resolved when the page is left, so the current folder has to be set
    // before that.
    QDir::setCurrent(base);
    typed.replace('@', base);
    stored.replace('@', base);
    // The typed "~" is left for the page to expand; only the expected value is filled in here.
    if (stored == "~") stored = QString::fromStdString(platform::HomeFolder());
    const std::string before = document().rootFolder;
    OpenSheet();
    QVERIFY(GoTo(1));
    auto* edit = Control<QLineEdit>(&sheet_->root(), 1001);
    QCOMPARE(edit->text().toStdString(), before);
    edit->setText(typed);
    uitest::ModalAnswerer answerer;
    if (stored.isEmpty()) answerer.Then(uitest::Accept());
    const bool left = GoTo(2);
    // Put back before the results are checked, because a failing check returns at once and would
    // leave later tests in this folder.
    QDir::setCurrent(previous);
    QCOMPARE(left, !stored.isEmpty());
    if (stored.isEmpty()) {
      QCOMPARE(answerer.seen, std::vector<QString>{kBadRoot});
      QCOMPARE(sheet_->tabs()->currentIndex(), 1);
      // The refused text is still in the field. Cancel closes the sheet without storing it.
      sheet_->reject();
      QCOMPARE(document().rootFolder, before);
      return;
    }
    // The full path is shown, and stored when the sheet is accepted.
    QCOMPARE(edit->text(), stored);
    sheet_->accept();
    QCOMPARE(QString::fromStdString(document().rootFolder), stored);
  }

  void applyResetAndCancel() {
    OpenSheet();
    QPushButton* apply = sheet_->applyButton();
    QVERIFY(!apply->isEnabled());
    QVERIFY(GoTo(1));
    // Filling the field at its first showing marks the page modified.
    QVERIFY(apply->isEnabled());
    auto* edit = Control<QLineEdit>(&sheet_->root(), 1001);
    const std::string original = document().rootFolder;
    // Any existing folder other than the current root will do, because Apply runs the page's
    // check.
    const QString other = engine_->dir.path();
    edit->setText(other);
    QTest::mouseClick(apply, Qt::LeftButton);
    QVERIFY(!apply->isEnabled());
    QCOMPARE(QString::fromStdString(document().rootFolder), other);
    QVERIFY(sheet_->isVisible());

    // "&Reset" puts the document's folder back and enables Apply.
    edit->setText(QStringLiteral("/somewhere/else"));
    QTest::mouseClick(Control<QPushButton>(&sheet_->root(), 1002), Qt::LeftButton);
    // Reset reads the document, which since Apply holds the new folder, not the one the sheet
    // opened with.
    QCOMPARE(edit->text(), other);
    QVERIFY(apply->isEnabled());

    // Cancel undoes nothing that Apply wrote.
    edit->setText(QString::fromStdString(original));
    sheet_->reject();
    // The original path typed after Apply is dropped, and the applied folder stays.
    QCOMPARE(QString::fromStdString(document().rootFolder), other);
  }

  void aChangedPortRestartsTheListener_data() {
    QTest::addColumn<bool>("applyThenCancel");
    QTest::newRow("OK") << false;
    QTest::newRow("Apply, then Cancel") << true;
  }
  void aChangedPortRestartsTheListener() {
    QFETCH(bool, applyThenCancel);
    uitest::RecordingShell shell;
    ui::CMainFrame frame(document(), "myhost", false, shell);
    const int oldPort = document().port;
    // A marker no real start would produce, so any restart of the listener shows as a changed
    // value.
    document().listenStartTime = 12345;
    uitest::ModalAnswerer answerer;
    // OnServerProperties blocks while the sheet is open, so the steps are queued first and run
    // from inside its loop with the sheet as the argument.
    answerer.Then([applyThenCancel](QWidget* modal) {
      auto* sheet = qobject_cast<ui::COptionsSheet*>(modal);
      // The Root Dir page's first showing enables Apply; the Server Name page's does not.
      sheet->tabs()->setCurrentIndex(1);
      sheet->tabs()->setCurrentIndex(2);
      // Port 0: the system picks a free one on restart.
      Control<QLineEdit>(&sheet->name(), 1010)->setText(QStringLiteral("0"));
      // Both ways out must restart: a port written by Apply counts even when the sheet is then
      // cancelled.
      if (applyThenCancel) {
        QTest::mouseClick(sheet->applyButton(), Qt::LeftButton);
        sheet->reject();
      } else {
        sheet->accept();
      }
    });
    frame.OnServerProperties();
    // Shows that the queued steps ran. Without this, a sheet that never opened would be harder to
    // tell from a failed restart.
    QVERIFY(answerer.done());
    QVERIFY(document().restartNeeded);
    QVERIFY(document().listenSocket);
    QVERIFY(document().listenStartTime != 12345);
    QVERIFY(document().port != oldPort);
    // The title has to name the port the system picked, so it is made again after the restart.
    QVERIFY(frame.windowTitle().contains(QString::number(document().port)));
  }

  // A stop signal while the sheet is open ends the program from inside its loop; a port
  // applied before it must not open the listener of the closed document again.
  void aPortAppliedBeforeTheProgramEndsOpensNoListener() {
    uitest::RecordingShell shell;
    ui::CMainFrame frame(document(), "myhost", false, shell);
    uitest::ModalAnswerer answerer;
    answerer.Then([&frame, &doc = document()](QWidget* modal) {
      auto* sheet = qobject_cast<ui::COptionsSheet*>(modal);
      // The Root Dir page's first showing enables Apply.
      sheet->tabs()->setCurrentIndex(1);
      sheet->tabs()->setCurrentIndex(2);
      Control<QLineEdit>(&sheet->name(), 1010)->setText(QStringLiteral("0"));
      QTest::mouseClick(sheet->applyButton(), Qt::LeftButton);
      // Proves that a restart was pending. Otherwise the missing listener at the end could simply
      // mean there was nothing to restart.
      QVERIFY(doc.restartNeeded);
      // Ending comes before closing the sheet, so OnServerProperties returns with the program
      // already ended and the restart still wanted. It must then give up the restart.
      frame.EndProgram();
      sheet->reject();
    });
    frame.OnServerProperties();
    QVERIFY(answerer.done());
    QVERIFY(frame.ended());
    QVERIFY(!document().listenSocket);
  }

  void aChangedNameAloneRestartsNothing() {
    uitest::RecordingShell shell;
    ui::CMainFrame frame(document(), "myhost", false, shell);
    document().listenStartTime = 12345;
    const QString title = frame.windowTitle();
    uitest::ModalAnswerer answerer;
    answerer.Then([](QWidget* modal) {
      auto* sheet = qobject_cast<ui::COptionsSheet*>(modal);
      sheet->tabs()->setCurrentIndex(2);
      // The button comes first: it enables the name field and makes the typed name count instead
      // of the default.
      ClickButton(Control<QRadioButton>(&sheet->name(), 1001));
      Control<QLineEdit>(&sheet->name(), 1008)->setText(QStringLiteral("new.example"));
      sheet->accept();
    });
    frame.OnServerProperties();
    QVERIFY(answerer.done());
    QCOMPARE(document().serverName, std::string("new.example"));
    QVERIFY(!document().restartNeeded);
    // The marker is still there, so the listener was never started again.
    QCOMPARE(document().listenStartTime, 12345);
    // The title keeps the old name until the next restart.
    QCOMPARE(frame.windowTitle(), title);
  }
};

QTEST_MAIN(OptionsTest)
#include "options_test.moc"
