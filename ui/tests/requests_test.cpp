// Real requests over loopback, served by the engine's loop inside Qt's as the program runs
// it, shown in the desktop's widgets.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTest>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/message_sink.h"
#include "platform/unique_fd.h"
#include "ui/desktop.h"
#include "ui/engine_loop.h"
#include "ui/main_frame.h"
#include "ui/options_sheet.h"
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

// A socket bound to a port the system picks, on every address as the server binds, and
// listening, so that the server cannot take that port.
platform::UniqueFd HoldAPort(int& port) {
  platform::UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int no = 0;
  setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  socklen_t size = sizeof address;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(fd.get(), 4) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return {};
  port = ntohs(address.sin6_port);
  return fd;
}

// A request sent on a connection of its own, whose answer is read as it comes without
// blocking this thread, which serves it.
struct PendingRequest {
  PendingRequest(int port, const char* request)
      : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connection completes in the listener's backlog; the request waits in the buffer.
    sent = connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           send(fd.get(), request, std::strlen(request), 0) == ssize_t(std::strlen(request));
  }
  // Reads what has come; true once the server has ended the connection.
  bool Ended() {
    char buffer[4096];
    ssize_t got;
    while ((got = recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      answer.append(buffer, got);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  platform::UniqueFd fd;
  bool sent = false;
  QByteArray answer;
};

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

  // A modal dialog opened by an engine handler runs Qt's loop, and with it nested turns of
  // the engine's, inside that handler: here the message box of a restart on a port that is
  // taken, reached directly and through the options sheet. While it is open, a CGI request
  // that was in flight finishes and is answered and a repeating timer keeps firing; once it
  // is closed the handler returns and a later restart serves again.
  void aModalDialogOpenedByAnEngineHandlerLeavesTheEngineServing_data() {
    QTest::addColumn<bool>("throughTheSheet");
    QTest::newRow("restart") << false;
    QTest::newRow("options sheet") << true;
  }
  void aModalDialogOpenedByAnEngineHandlerLeavesTheEngineServing() {
    QFETCH(bool, throughTheSheet);
    Desktop desktop;
    CTpwsDoc& document = desktop.document();
    platform::SetMessageSink(&ui::ShowMessageBox);
    struct SinkReset {
      ~SinkReset() { platform::SetMessageSink(nullptr); }
    } sinkReset;
    // The CGI program waits (a bounded time) until the test lets it answer.
    const std::string gate = desktop.engine.root + "/gate";
    uitest::WriteFile(desktop.engine.root + "/slow.bat",
                      "i=0; while [ ! -e gate ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); "
                      "done\nprintf 'Content-Type: text/plain\\r\\n\\r\\nanswered'\n");
    PendingRequest client(document.port, "GET /slow.bat? HTTP/1.0\r\n\r\n");
    QVERIFY(client.sent);
    ui::CTpwsView& view = desktop.frame.view();
    QVERIFY(uitest::WaitFor([&] { return Count(view, "slow.bat") == 1; }));

    int taken = 0;
    platform::UniqueFd holder = HoldAPort(taken);
    QVERIFY(holder.valid());
    int ticks = 0;
    const auto ticker = desktop.engine.loop.AddTimer(
        std::chrono::milliseconds(10), [&] { ++ticks; }, true);

    int ticksInBox = 0;
    uitest::ModalAnswerer answerer;
    if (throughTheSheet) {
      answerer.Then([&](QWidget* modal) {
        auto* sheet = qobject_cast<ui::COptionsSheet*>(modal);
        QVERIFY(sheet);
        sheet->tabs()->setCurrentIndex(2);
        auto* port = sheet->name().findChild<QLineEdit*>(QStringLiteral("1010"));
        QVERIFY(port);
        port->setText(QString::number(taken));
        sheet->accept();
      });
    }
    answerer.Then([&](QWidget* modal) {
      const int before = ticks;
      uitest::WriteFile(gate, "");
      uitest::WaitFor([&] { return client.Ended() && ticks > before + 2; });
      ticksInBox = ticks - before;
      uitest::Accept()(modal);
    });
    // A second box here would be a fault; it is answered so that the test can end.
    answerer.Then(uitest::Accept());

    bool returned = false;
    desktop.engine.loop.Post([&] {
      if (throughTheSheet) {
        desktop.frame.OnServerProperties();
      } else {
        document.port = taken;
        document.OnServerRestart();
      }
      returned = true;
    });
    QVERIFY(uitest::WaitFor([&] { return returned; }));
    const std::size_t boxes = throughTheSheet ? 2 : 1;
    QCOMPARE(answerer.seen.size(), boxes);
    QVERIFY2(answerer.seen.back().contains(QStringLiteral("Port %1 is already in use").arg(taken)),
             qPrintable(answerer.seen.back()));
    QVERIFY(ticksInBox > 2);
    QVERIFY2(client.answer.startsWith("HTTP/1.0 200") && client.answer.endsWith("answered"),
             client.answer.constData());

    // After the box: the same loop goes on, and a restart on a free port serves again.
    holder.reset();
    returned = false;
    desktop.engine.loop.Post([&] {
      document.port = 0;
      document.OnServerRestart();
      returned = true;
    });
    QVERIFY(uitest::WaitFor([&] { return returned; }));
    QVERIFY(document.listenSocket);
    QCOMPARE(uitest::Fetch(document.port, {"/a.html", "/a.html"}), (std::vector<int>{200, 200}));
    QCOMPARE(Count(view, "a.html"), 2);
    QCOMPARE(answerer.seen.size(), boxes);
    desktop.engine.loop.CancelTimer(ticker);
  }
};

QTEST_MAIN(RequestsTest)
#include "requests_test.moc"
