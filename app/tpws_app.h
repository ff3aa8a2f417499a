#pragma once

// The application object: the start-up checks, the document and its host (the desktop
// window, or the console when there is no display), the idle hook and the orderly end.

#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"

class CTpwsDoc;
class DesktopModule;
namespace platform {
class EventLoop;
class RegistryFile;
}  // namespace platform

class CTpwsApp {
 public:
  CTpwsApp();
  ~CTpwsApp();

  // Runs the program; the result is the exit status.
  int Run(const std::vector<std::string>& args);

  bool CheckPortFree();
  void RegisterLogFileType();
  bool OnIdle(long count);
  void Exit();

  std::string hostName;
  int startupPort = 0;

 private:
  int RunHeadless();
  int RunDesktop();
  void WatchStopSignals();
  // SIGINT and SIGTERM: as "E&xit" in the desktop, else the headless run's orderly end.
  void Stop();
  void OpenDesktop();
  bool TakeFirstStartPort();

  CommandLine commandLine_;
  std::unique_ptr<platform::EventLoop> loop_;
  std::unique_ptr<platform::RegistryFile> store_;
  std::unique_ptr<CTpwsDoc> document_;
  int startupError_ = 0;
  std::size_t turnLeft_ = 0;
  bool finishedInTurn_ = false;
  // Loaded and opened only when a window is to open; it then runs the program.
  DesktopModule* desktop_ = nullptr;
  std::string programName_ = "tpws";
  // Qt keeps the argument vector it is given for as long as it runs.
  int qtArgCount_ = 0;
  std::vector<char*> qtArgs_;
};
