#include "app/tpws_app.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app/console_view.h"
#include "platform/async_socket.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/message_sink.h"
#include "platform/registry_file.h"
#include "server/tpws_doc.h"

#ifndef TPWS_VERSION
#define TPWS_VERSION "2.5.440"
#endif

namespace {

bool HasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

}  // namespace

CTpwsApp::CTpwsApp() = default;
CTpwsApp::~CTpwsApp() = default;

int CTpwsApp::Run(const std::vector<std::string>& args) {
  commandLine_ = ParseCommandLine(args);
  if (!commandLine_.error.empty()) {
    std::fprintf(stderr, "tpws: %s\n%s", commandLine_.error.c_str(), UsageText().c_str());
    return 2;
  }
  if (commandLine_.help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (commandLine_.version) {
    std::printf("tpws Version 2.5 (Build 440)\n");
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  loop_ = std::make_unique<platform::EventLoop>();

  store_ = std::make_unique<platform::RegistryFile>(
      commandLine_.registry ? *commandLine_.registry : platform::RegistryFile::DefaultPath());
  if (store_->Load() == platform::RegistryFile::LoadResult::kFailed)
    platform::ShowMessage(store_->error() +
                              "\nThe default settings are used, and this file is "
                              "not written during this run.",
                          platform::MessageIcon::kWarning);

  if (!CheckPortFree()) {
    if (!commandLine_.silent) {
      platform::ShowMessage(ListenFailureMessage(startupPort, startupError_),
                            platform::MessageIcon::kWarning);
    }
    return 1;
  }

  hostName = platform::HostName();
  RegisterLogFileType();

  document_ = std::make_unique<CTpwsDoc>(*loop_, store_.get());
  if (commandLine_.configFile) {
    // A configuration file holds nothing to load: the open fails and the program ends.
    document_->OnOpenDocument(*commandLine_.configFile);
    return 1;
  }
  if (!commandLine_.headless && HasDisplay()) {
    platform::ShowMessage("This build has no desktop window yet; serving without one.",
                          platform::MessageIcon::kInformation);
  }
  return RunHeadless();
}

int CTpwsApp::RunHeadless() {
  CConsoleView console;
  document_->AddView(&console);
  document_->SetOverrides({commandLine_.root, commandLine_.port});
  loop_->WatchSignal(SIGINT, [this] { Exit(); });
  loop_->WatchSignal(SIGTERM, [this] { Exit(); });

  document_->OnNewDocument();
  if (!document_->listenSocket) {
    document_->RemoveView(&console);
    return 1;  // the reason has been shown
  }
  console.PrintTitle(document_->GetTitle());

  loop_->SetIdleHook([this](long count) { return OnIdle(count); });
  loop_->Run();

  document_->RemoveView(&console);
  // Every connection and CGI run ends; queued requests are released without a log line.
  document_.reset();
  return 0;
}

void CTpwsApp::Exit() {
  // As "Exit" does: the settings are saved, the listener is closed, every connection ends.
  if (loop_->quitting()) return;
  document_->OnCloseDocument();
  loop_->Quit();
}

bool CTpwsApp::CheckPortFree() {
  startupPort = 80;
  if (commandLine_.port) {
    startupPort = *commandLine_.port;
  } else if (std::optional<std::string> text = ReadSetting(*store_, "WebPort")) {
    startupPort = SettingNumber(*text);
  }
  if (startupPort < 0 || startupPort > 65535) {
    startupError_ = EINVAL;
    return false;
  }
  platform::CAsyncSocket probe;
  if (!probe.Create(*loop_, startupPort, platform::FD_ALL_EVENTS)) {
    startupError_ = platform::CAsyncSocket::GetLastError();
    return false;
  }
  return true;
}

void CTpwsApp::RegisterLogFileType() {
  // The shell's file types live in the store's HKEY_CLASSES_ROOT; failures are ignored.
  const std::string program = platform::ProgramPath();
  const std::string classes = "HKEY_CLASSES_ROOT\\";
  store_->SetString(classes + ".hsc", "", "Tpws.Document");
  store_->SetString(classes + "Tpws.Document", "", "Tpws Document");
  store_->SetString(classes + "Tpws.Document\\DefaultIcon", "", program + ",1");
  store_->SetString(classes + "Tpws.Document\\shell\\open\\command", "", program + " \"%1\"");
  store_->SetString(classes + ".hsl", "", "Tpws.Logfile");
  store_->SetString(classes + "Tpws.Logfile", "", "Tpws Daily Log File");
  store_->SetString(classes + "Tpws.Logfile\\DefaultIcon", "", program + ",2");
  store_->SetString(classes + "Tpws.Logfile\\shell\\open\\command", "", "xdg-open \"%1\"");
}

bool CTpwsApp::OnIdle(long count) {
  // One queued request per call, until one whole turn through the queue has found nothing
  // finished: a request only becomes finished inside an event handler, so there is nothing
  // more to do until the next event.
  if (!document_) return false;
  if (count == 0) {
    turnLeft_ = document_->requests.size();
    finishedInTurn_ = false;
  }
  std::size_t before = document_->requests.size();
  bool more = document_->ProcessNextRequest();
  if (document_->requests.size() < before) finishedInTurn_ = true;
  if (!more) return false;
  if (turnLeft_ > 0) --turnLeft_;
  if (turnLeft_ == 0) {
    if (!finishedInTurn_) return false;
    turnLeft_ = document_->requests.size();
    finishedInTurn_ = false;
  }
  return true;
}
