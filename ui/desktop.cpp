#include "ui/desktop.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>

#include "platform/event_loop.h"
#include "resources/strings.h"
#include "server/tpws_doc.h"
#include "ui/commands.h"
#include "ui/engine_loop.h"
#include "ui/main_frame.h"
#include "ui/modal.h"
#include "ui/root_dialogs.h"
#include "ui/tpws_view.h"

namespace ui {

CDesktopSession::CDesktopSession(CTpwsDoc& document, platform::EventLoop& loop,
                                 std::string hostName, bool hasTray, CShellVerbs& shell)
    : document_(document),
      hasTray_(hasTray),
      engine_(std::make_unique<CEngineLoop>(loop)),
      frame_(std::make_unique<CMainFrame>(document, std::move(hostName), hasTray, shell)) {
  frame_->onEnded = [] { QApplication::exit(0); };
}

CDesktopSession::~CDesktopSession() = default;

void CDesktopSession::Start() {
  if (frame_->ended()) return;  // ended before it started (a signal)
  document_.OnNewDocument();
  if (frame_->ended()) return;  // ended from the message box of a failed listen
  frame_->UpdateUptime();
  // The view's initial update: before the window is first shown.
  CheckRootFolder(document_, &frame_->view());
  if (frame_->ended()) return;
  // Behind the tray icon the window stays hidden; without a tray it starts minimised (a
  // Wayland compositor may show it anyway).
  if (!hasTray_) frame_->showMinimized();
}

void CDesktopSession::Exec() {
  if (!frame_->ended()) QApplication::exec();
}

void CDesktopSession::Exit() { frame_->EndProgram(); }

void ShowMessageBox(const std::string& text, platform::MessageIcon icon) {
  QMessageBox::Icon shown = QMessageBox::Critical;
  if (icon == platform::MessageIcon::kWarning) shown = QMessageBox::Warning;
  if (icon == platform::MessageIcon::kInformation) shown = QMessageBox::Information;
  // Modal to the main window while that is shown, else to itself alone: either way the tray
  // icon's menu stays usable while the box is open.
  QWidget* owner = nullptr;
  for (QWidget* window : QApplication::topLevelWidgets())
    if (qobject_cast<CMainFrame*>(window) && window->isVisible()) owner = window;
  ShowModalMessage(owner, shown, LoadText(resources::kAppTitle), QString::fromStdString(text));
}

}  // namespace ui
