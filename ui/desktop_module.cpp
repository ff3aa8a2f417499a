// The module's entry point: what the program finds with dlopen when a window is to open.

#include "app/desktop_module.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <memory>

#include "app/tpws_app.h"
#include "platform/event_loop.h"
#include "platform/message_sink.h"
#include "ui/desktop.h"
#include "ui/engine_loop.h"
#include "ui/shell_verbs.h"

namespace {

class CDesktopModule final : public DesktopModule {
 public:
  bool Open(int& argc, char** argv, platform::EventLoop& loop, std::string& why) override {
    if (application_) return true;
    application_ = std::make_unique<QApplication>(argc, argv);
    if (!QGuiApplication::primaryScreen()) {
      why = "Qt found no screen on the display";
      application_.reset();
      return false;
    }
    // Closing the window only hides it; the program ends by "Exit" alone.
    QApplication::setQuitOnLastWindowClosed(false);
    hasTray_ = QSystemTrayIcon::isSystemTrayAvailable();
    platform::SetMessageSink(&ui::ShowMessageBox);
    // A start-up message box runs Qt's loop before Run() does: with the engine's inside it,
    // a stop signal ends the box instead of waiting for someone to answer it.
    startLoop_ = std::make_unique<ui::CEngineLoop>(loop);
    return true;
  }

  bool HasTray() const override { return hasTray_; }

  int Run(CTpwsApp& app, CTpwsDoc& document, platform::EventLoop& loop) override {
    if (!application_) return 1;
    startLoop_.reset();  // the session embeds the loop from here on
    ui::CDesktopShell shell;
    loop.SetIdleHook([&app](long count) { return app.OnIdle(count); });
    int status = 0;
    {
      ui::CDesktopSession session(document, loop, app.hostName, hasTray_, shell);
      session_ = &session;
      if (exitAsked_) session.Exit();
      if (session.Start()) {
        session.Exec();
      } else {
        status = 1;
        session.Exit();  // the settings are saved all the same
      }
      session_ = nullptr;
    }
    // The program may still have things to say after the window has gone.
    platform::SetMessageSink(nullptr);
    application_.reset();
    return status;
  }

  void Exit() override {
    exitAsked_ = true;
    if (session_)
      session_->Exit();
    else if (application_)
      QCoreApplication::exit(0);  // ends a start-up message box; Run() then ends at once
  }

 private:
  std::unique_ptr<QApplication> application_;
  // Destroyed before the application, as it is declared after it.
  std::unique_ptr<ui::CEngineLoop> startLoop_;
  bool hasTray_ = false;
  bool exitAsked_ = false;
  ui::CDesktopSession* session_ = nullptr;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) DesktopModule* TpwsDesktopModule() {
  static CDesktopModule module;
  return &module;
}
