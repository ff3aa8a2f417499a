#pragma once

// The desktop program over a document: the frame with its view and tray icon, the engine's
// loop inside Qt's, the root folder check and the hidden (or minimised) start. The module's
// entry point runs one of these; tests run it too.

#include <memory>
#include <string>

#include "platform/message_sink.h"

class CTpwsDoc;
namespace platform {
class EventLoop;
}

namespace ui {

class CEngineLoop;
class CMainFrame;
class CShellVerbs;

class CDesktopSession {
 public:
  CDesktopSession(CTpwsDoc& document, platform::EventLoop& loop, std::string hostName, bool hasTray,
                  CShellVerbs& shell);
  ~CDesktopSession();

  // Loads the settings and starts listening, checks the root folder and shows the window
  // the way a start does. When listening cannot start, the reason has been shown and the
  // program runs on as hidden as ever, its title saying so, so that another port can be set.
  void Start();
  // Runs Qt's loop until the program is ended; the document is closed by then.
  void Exec();
  void Exit();

  CMainFrame& frame() { return *frame_; }

 private:
  CTpwsDoc& document_;
  bool hasTray_;
  std::unique_ptr<CEngineLoop> engine_;
  std::unique_ptr<CMainFrame> frame_;
};

// Shows a message as a message box with the application's caption and icon.
void ShowMessageBox(const std::string& text, platform::MessageIcon icon);

}  // namespace ui
