// Real requests over loopback, served by the engine's loop inside Qt's as the program runs
// it, shown in the desktop's widgets.

#include <QDialog>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTest>

#include "ui/engine_loop.h"
#include "ui/main_frame.h"
#include "ui/root_dialogs.h"
#include "ui/tests/ui_test_support.h"
#include "ui/tpws_view.h"

namespace {

// An idle step that never spins: finished requests at the front of the queue are logged and
// released, and the hook stops at the first one still in flight. A request finishes only in
// an event handler, and the hook runs after each batch, so the queue empties by the last one.
void SetIdleStep(uitest::Engine& engine) {
  CTpwsDoc* document = engine.document.get();
  engine.loop.SetIdleHook([document](long) {
    const std::size_t before = document->requests.size();
    return document->ProcessNextRequest() && document->requests.size() < before;
  });
}

// The program's pieces over a real engine: the loop embedded in Qt's, the idle step, the
// window (not shown), the document listening on a port the system picked.
struct Desktop {
  explicit Desktop(const uitest::Settings& settings = {}) : engine(settings) {
    uitest::WriteFile(engine.root + "/a.html", "<p>a</p>");
    SetIdleStep(engine);
    engine.document->OnNewDocument();
  }
  uitest::Engine engine;
  ui::CEngineLoop embedded{engine.loop};
  uitest::RecordingShell shell;
  ui::CMainFrame frame{*engine.document, "myhost", true, shell};
  CTpwsDoc& document() { return *engine.document; }
};

int Count(ui::CTpwsView& view, const QString& name) {
  auto& model = view.model();
  for (int row = 0; row < model.rowCount(); ++row)
    if (model.data(model.index(row, 0), Qt::DisplayRole).toString() == name)
      return model.data(model.index(row, 2), Qt::DisplayRole).toInt();
  return 0;
}

}  // namespace

class RequestsTest : public QObject {
  Q_OBJECT

 private slots:
  void everyRequestFromAbIsCounted() {
    const QString ab = QStandardPaths::findExecutable(QStringLiteral("ab"));
    if (ab.isEmpty()) QSKIP("ab (apache2-utils) is not installed");
    Desktop desktop;
    uitest::WriteFile(desktop.engine.root + "/b.txt", "b");
    QVERIFY(desktop.document().listenSocket);
    const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(desktop.document().port);

    // 2,000 requests: 1,000 for a.html, 600 for b.txt, 400 for a missing file.
    const struct {
      const char* path;
      int count;
    } runs[] = {{"a.html", 1000}, {"b.txt", 600}, {"missing.html", 400}};
    for (const auto& run : runs) {
      QProcess process;
      process.start(ab, {"-q", "-n", QString::number(run.count), "-c", "8", base + run.path});
      QVERIFY(uitest::WaitFor([&] { return process.state() == QProcess::NotRunning; }));
      const QString report = QString::fromLocal8Bit(process.readAllStandardOutput());
      QVERIFY2(process.exitCode() == 0, qPrintable(report + process.readAllStandardError()));
      QVERIFY2(report.contains(QStringLiteral("Complete requests:      %1").arg(run.count)),
               qPrintable(report));
    }
    ui::CTpwsView& view = desktop.frame.view();
    QCOMPARE(view.model().rowCount(), 3);
    QCOMPARE(Count(view, "a.html"), 1000);
    QCOMPARE(Count(view, "b.txt"), 600);
    QCOMPARE(Count(view, "404 Not Found"), 400);
    // The first target stays where it came in: at the bottom, below the later ones.
    QCOMPARE(view.model().data(view.model().index(2, 0), Qt::DisplayRole).toString(),
             QStringLiteral("a.html"));
    // Every request was finished and released in idle time.
    QVERIFY(uitest::WaitFor([&] { return desktop.document().requests.empty(); }));
  }

  void aLogFailureReachesTheStatusBar() {
    Desktop desktop(uitest::Settings{{"LoggingOn", "1"}});
    // The log's name starts with the document's title: in a folder that does not exist.
    desktop.document().baseTitle = desktop.engine.root + "/no/such/folder/default";
    QCOMPARE(uitest::Fetch(desktop.document().port, {"/missing"}), std::vector<int>{404});
    QStatusBar* bar = desktop.frame.statusBar();
    QVERIFY(uitest::WaitFor([&] { return !bar->currentMessage().isEmpty(); }));
    QVERIFY2(bar->currentMessage().startsWith("Can't write the hit log: "),
             qPrintable(bar->currentMessage()));
  }

  void serverKeepsServingWhileARootDialogIsOpen() {
    Desktop desktop;
    CTpwsDoc& document = desktop.document();
    const std::string root = document.rootFolder;
    document.rootFolder = root + "/missing";
    std::vector<int> statuses;
    uitest::ModalAnswerer answerer;
    answerer.Then([&](QWidget* modal) {
      // While dialog 109 waits for an answer, the list is served and counted.
      document.rootFolder = root;
      statuses = uitest::Fetch(document.port, {"/a.html", "/a.html", "/gone"});
      document.rootFolder = root + "/missing";
      qobject_cast<QDialog*>(modal)->reject();
    });
    ui::CheckRootFolder(document, &desktop.frame.view());
    QVERIFY(answerer.done());
    QCOMPARE(answerer.seen, std::vector<QString>{"109"});
    QCOMPARE(statuses, (std::vector<int>{200, 200, 404}));
    QCOMPARE(Count(desktop.frame.view(), "a.html"), 2);
  }
};

QTEST_MAIN(RequestsTest)
#include "requests_test.moc"
