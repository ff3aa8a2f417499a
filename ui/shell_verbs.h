#pragma once

// What the desktop asks of the user's desktop environment: open a file with the program that
// its type is associated with, edit it with the user's editor, open a web address. Behind an
// interface, so that tests see the requests instead of starting programs.

#include <functional>
#include <memory>
#include <string>

class QObject;

namespace ui {

class CShellVerbs {
 public:
  virtual ~CShellVerbs() = default;
  // Performs "open" or "edit" on the file `name` in `folder` (which ends in '/'), with the
  // folder as the working folder. The result is not examined by callers: a start that fails
  // is told through onFailed, which may come later (an editor is looked for first).
  virtual bool Perform(const std::string& verb, const std::string& folder,
                       const std::string& name) = 0;
  // Opens the address in the default web browser.
  virtual bool OpenUrl(const std::string& url) = 0;

  // A sentence for the user when nothing could be started (the status bar shows it).
  std::function<void(const std::string& text)> onFailed;
};

// The real desktop. "open" runs xdg-open. "edit" takes the first of: the desktop's default
// application for text/plain (as `xdg-mime query default text/plain` names its .desktop
// entry), started with gtk-launch or `gio launch`; $VISUAL, else $EDITOR, in a terminal
// ($TERMINAL, else x-terminal-emulator, with -e); xdg-open. Addresses go to xdg-open as well.
// Nothing waits for the program started, nothing it writes reaches our output, and it gets
// the descriptor limit the server was started with (see platform::RaiseDescriptorLimit).
class CDesktopShell final : public CShellVerbs {
 public:
  CDesktopShell();
  ~CDesktopShell() override;

  bool Perform(const std::string& verb, const std::string& folder,
               const std::string& name) override;
  bool OpenUrl(const std::string& url) override;

  // The longest the default application's query may take before it counts as none.
  static constexpr int kQueryTimeoutMs = 5000;

 private:
  // Hands a file or an address to xdg-open; says so through onFailed when it cannot start.
  bool Open(const std::string& target, const std::string& folder);
  void Edit(const std::string& defaultApp, const std::string& folder, const std::string& file);

  // Parent of the queries still running, which end with it.
  std::unique_ptr<QObject> queries_;
};

}  // namespace ui
