// The module's entry point: what the program finds with dlopen when a window is to open.

#include "app/desktop_module.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <memory>

#include "platform/event_loop.h"
#include "platform/message_sink.h"
#include "ui/desktop.h"
#include "ui/engine_loop.h"
#include "ui/main_frame.h"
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

  int Run(const DesktopContext& context) override {
    if (!application_) return 1;
    startLoop_.reset();  // the session embeds the loop from here on
    ui::CDesktopShell shell;
    context.loop.SetIdleHook(context.idle);
    {
      ui::CDesktopSession session(context.document, context.loop, context.hostName, hasTray_,
                                  shell);
      session.frame().KeepPlaceIn(context.store);
      session_ = &session;
      if (exitAsked_) session.Exit();
      session.Start();
      session.Exec();
      session_ = nullptr;
    }
    Close();
    return 0;
  }

  void Close() override {
    startLoop_.reset();
    // The program may still have things to say after the window has gone.
    platform::SetMessageSink(nullptr);
    application_.reset();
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
