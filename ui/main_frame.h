#pragma once

// The main window: the hit list as its client area, the menu bar, and a status bar whose
// right-hand pane tells how long the server has been listening. Closing the window hides it
// (or minimises it when there is no tray) and the server keeps serving; only "E&xit" and
// "Stop the Server" end the program, with the settings saved.

#include <QMainWindow>
#include <QMenu>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

class CTpwsDoc;
namespace platform {
class RegistryFile;
}
class QLabel;
class QMenu;

namespace ui {

class CShellVerbs;
class CTpwsView;
class CTrayIcon;

class CMainFrame final : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int kUptimeIntervalMs = 30000;

  // `hostName` is the default server name the options sheet offers. Without a tray the frame
  // minimises instead of hiding, and makes no tray icon.
  CMainFrame(CTpwsDoc& document, std::string hostName, bool hasTray, CShellVerbs& shell);
  ~CMainFrame() override;

  void UpdateUptime();
  // "E&xit" and "Stop the Server": the tray icon goes, the document closes (the settings are
  // saved, the listener closed) and onEnded is told, which ends Qt's loop. Once only.
  void EndProgram();
  std::function<void()> onEnded;
  bool ended() const { return ended_; }
  // Runs the options sheet modally, then restarts the listener when the port changed.
  void OnServerProperties();
  void OnOpenInBrowser();
  void OnLogError(const std::string& text);

  // The window's place and size are read from the store now, and written into it when the
  // program ends (before the document saves the store). On Wayland only the size.
  static constexpr char kWindowKey[] =
      "HKEY_CURRENT_USER\\Software\\Brannic\\Tolvan Personal Web Server\\Window";
  static constexpr const char* kWindowValues[4] = {"Left", "Top", "Width", "Height"};
  void KeepPlaceIn(platform::RegistryFile* store);
  // Hiding behind the tray and showing again, at the place it had.
  void HideWindow();
  void ShowWindow();

  CTpwsView& view() { return *view_; }
  CTrayIcon* trayIcon() { return trayIcon_.get(); }
  QMenu* trayMenu() { return trayMenu_.get(); }
  QLabel* uptimePane() { return uptimePane_; }
  QLabel* idlePane() { return idlePane_; }
  QTimer& uptimeTimer() { return uptimeTimer_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateMenus();
  void CreateStatusBar();
  void CreateTrayIcon();
  void SavePlace();
  static bool KnowsPlaces();
  QAction* Command(int command, const char* text, std::function<void()> run);

  CTpwsDoc& document_;
  std::string hostName_;
  bool hasTray_;
  CShellVerbs& shell_;
  CTpwsView* view_ = nullptr;
  // The menu outlives the icon that shows it.
  std::unique_ptr<QMenu> trayMenu_;
  std::unique_ptr<CTrayIcon> trayIcon_;
  QLabel* idlePane_ = nullptr;
  QLabel* uptimePane_ = nullptr;
  QTimer uptimeTimer_;
  bool ended_ = false;
  platform::RegistryFile* store_ = nullptr;
  // Where the window was when it was last hidden (or as it was kept from the last run).
  QRect placed_;
};

}  // namespace ui
