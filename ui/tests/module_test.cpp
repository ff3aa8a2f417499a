// The module's entry point as the program uses it: Open makes the application, Run serves
// with the window until Exit, and the settings are saved on the way out.

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "app/desktop_module.h"
#include "platform/event_loop.h"
#include "platform/message_sink.h"
#include "ui/tests/ui_test_support.h"

extern "C" DesktopModule* TpwsDesktopModule();

class ModuleTest : public QObject {
  Q_OBJECT

 private slots:
  void runServesUntilExitAndSaves() {
    DesktopModule* module = TpwsDesktopModule();
    QCOMPARE(module->version(), kDesktopModuleVersion);
    QVERIFY(!module->HasTray());  // the offscreen platform has no tray

    // Messages are message boxes now, with the application's caption.
    uitest::ModalAnswerer answerer;
    answerer.Then(uitest::Accept());
    platform::ShowMessage("a test message", platform::MessageIcon::kWarning);
    QCOMPARE(answerer.seen, std::vector<QString>{"Tolvan Personal Web Server: a test message"});

    uitest::Engine engine;
    QVERIFY(uitest::WriteFile(engine.root + "/a.html", "a"));
    int idleSteps = 0;
    std::vector<int> statuses;
    bool minimised = false;
    QTimer::singleShot(0, [&] {
      for (QWidget* window : QApplication::topLevelWidgets())
        if (window->objectName() == "BrannicTPWS") minimised = window->isMinimized();
      engine.document->logHits = true;  // a change that must reach the store
      statuses = uitest::Fetch(engine.document->port, {"/a.html", "/a.html"});
      module->Exit();
      module->Exit();  // more than once is harmless
    });
    const int status = module->Run({*engine.document, engine.loop, "myhost", [&](long) {
                                      ++idleSteps;
                                      return false;
                                    }});
    QCOMPARE(status, 0);
    // The program's idle step is the loop's.
    QVERIFY(idleSteps > 0);
    QCOMPARE(statuses, (std::vector<int>{200, 200}));
    // Without a tray the window starts minimised.
    QVERIFY(minimised);
    QVERIFY(!engine.document->listenSocket);
    QCOMPARE(engine.StoredSetting("LoggingOn").value_or("?"), std::string("1"));
  }
};

int main(int argc, char** argv) {
  std::string why;
  // The program passes the one loop it has; here each test makes its own, and this one only
  // stands for the start-up.
  platform::EventLoop startLoop;
  if (!TpwsDesktopModule()->Open(argc, argv, startLoop, why)) {
    std::fprintf(stderr, "cannot open the desktop: %s\n", why.c_str());
    return 1;
  }
  ModuleTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "module_test.moc"
