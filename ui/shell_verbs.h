#pragma once

// What the desktop asks of the user's desktop environment: open a file with the program that
// its type is associated with, edit it with the user's editor, open a web address. Behind an
// interface, so that tests see the requests instead of starting programs.

#include <string>

namespace ui {

class CShellVerbs {
 public:
  virtual ~CShellVerbs() = default;
  // Performs "open" or "edit" on the file `name` in `folder` (which ends in '/'), with the
  // folder as the working folder. The result is not examined by callers.
  virtual bool Perform(const std::string& verb, const std::string& folder,
                       const std::string& name) = 0;
  // Opens the address in the default web browser.
  virtual bool OpenUrl(const std::string& url) = 0;
};

// The real desktop: "open" runs xdg-open; "edit" runs $VISUAL when it is set, else does as
// "open"; addresses go to xdg-open as well. Nothing waits for the program started, and it
// gets the descriptor limit the server was started with (see platform::RaiseDescriptorLimit).
class CDesktopShell final : public CShellVerbs {
 public:
  bool Perform(const std::string& verb, const std::string& folder,
               const std::string& name) override;
  bool OpenUrl(const std::string& url) override;
};

}  // namespace ui
