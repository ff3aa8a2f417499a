#include "app/tpws_app.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app/console_view.h"
#include "app/desktop_loader.h"
#include "app/desktop_module.h"
#include "platform/async_socket.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/message_sink.h"
#include "platform/process.h"
#include "platform/registry_file.h"
#include "resources/strings.h"
#include "resources/version.h"
#include "server/tpws_doc.h"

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
    std::printf("tpws Version %s\n", TPWS_VERSION_TEXT);
    return 0;
  }
  // A write into a closed connection fails with EPIPE, and a write past a file size limit with
  // EFBIG, which the writers handle, instead of ending the server. Programs it starts get the
  // default actions back.
  platform::IgnoreServerSignals();
  platform::RaiseDescriptorLimit();
  platform::KeepLargeBlocksApart();
  loop_ = std::make_unique<platform::EventLoop>();
  WatchStopSignals();
  // The desktop comes before the store and the port check, so that what they have to say
  // reaches a user who started the program from a menu as a message box.
  if (!commandLine_.headless && HasDisplay()) OpenDesktop();
  // However the run ends from here on, the desktop closes while the program's objects exist.
  struct DesktopCloser {
    DesktopModule* module;
    ~DesktopCloser() {
      if (module) module->Close();
    }
  } closer{desktop_};

  store_ = std::make_unique<platform::RegistryFile>(
      commandLine_.registry ? *commandLine_.registry : platform::RegistryFile::DefaultPath());
  if (store_->Load() == platform::RegistryFile::LoadResult::kFailed)
    platform::ShowMessage(store_->error() +
                              "\nThe default settings are used, and this file is "
                              "not written during this run.",
                          platform::MessageIcon::kWarning);

  if (!CheckPortFree() && !TakeFirstStartPort()) {
    if (!commandLine_.silent) {
      platform::ShowMessage(resources::LoadString(resources::kCantStartServer) + "\n\n" +
                                ListenFailureMessage(startupPort, startupError_),
                            platform::MessageIcon::kWarning);
    }
    return 1;
  }

  hostName = platform::HostName();
  RegisterLogFileType();

  document_ = std::make_unique<CTpwsDoc>(*loop_, store_.get());
  if (commandLine_.logFolder) document_->logFolder = *commandLine_.logFolder;
  document_->cgiTimeoutSeconds = commandLine_.cgiTimeoutSeconds;
  document_->cgiOutputLimit = commandLine_.cgiOutputLimit;
  document_->ioThreads =
      commandLine_.threads ? *commandLine_.threads : platform::UsableProcessorCount();
  document_->listenAddress = commandLine_.listenAddress;
  document_->requestTimeoutSeconds = commandLine_.requestTimeoutSeconds;
  document_->sendTimeoutSeconds = commandLine_.sendTimeoutSeconds;
  document_->cgiMax = commandLine_.cgiMax;
  document_->maxConnections = commandLine_.maxConnections;
  document_->keepAliveForRun = commandLine_.keepAlive;
  document_->keepAliveTimeoutSeconds = commandLine_.keepAliveTimeoutSeconds;
  document_->liveReloadThisRun = commandLine_.liveReload;
  document_->SetBodyBudget(commandLine_.bodyBudget);
  document_->answerCacheBytes = commandLine_.cacheSize;
  if (commandLine_.configFile) {
    // A configuration file holds nothing to load: the open fails and the program ends.
    document_->OnOpenDocument(*commandLine_.configFile);
    return 1;
  }
  return desktop_ ? RunDesktop() : RunHeadless();
}

void CTpwsApp::WatchStopSignals() {
  // Before any thread starts (Qt starts some), so that every thread leaves them blocked.
  loop_->WatchSignal(SIGINT, [this] { Stop(); });
  loop_->WatchSignal(SIGTERM, [this] { Stop(); });
}

void CTpwsApp::Stop() {
  if (desktop_)
    desktop_->Exit();
  else
    Exit();
}

void CTpwsApp::OpenDesktop() {
  std::string why;
  DesktopModule* module = LoadDesktopModule(why);
  // Qt is given the program's name alone: the command line has been read already, and Qt
  // would take some of its words for options of its own.
  qtArgs_ = {programName_.data(), nullptr};
  qtArgCount_ = 1;
  if (module && module->Open(qtArgCount_, qtArgs_.data(), *loop_, why)) {
    desktop_ = module;
    return;
  }
  platform::ShowMessage(why + " Serving without a window.", platform::MessageIcon::kWarning);
}

int CTpwsApp::RunDesktop() {
  document_->SetOverrides({commandLine_.root, commandLine_.port});
  // The module saves the settings and closes the listener before it returns.
  int status = desktop_->Run(
      {*document_, *loop_, hostName, [this](long count) { return OnIdle(count); }, store_.get()});
  document_.reset();
  return status;
}

bool CTpwsApp::TakeFirstStartPort() {
  // A user who may not bind port 80 and has never chosen a port would otherwise be stopped
  // on the very first start: take 8080 (or any free port) and keep it for the next start.
  // A port that was chosen, stored or given, is never replaced.
  if (startupError_ != EACCES || startupPort != 80 || commandLine_.port ||
      ReadSetting(*store_, "WebPort"))
    return false;
  int port = 8080;
  platform::CAsyncSocket probe;
  if (!probe.Create(*loop_, port, platform::FD_ALL_EVENTS, commandLine_.listenAddress)) {
    platform::CAsyncSocket any;
    if (!any.Create(*loop_, 0, platform::FD_ALL_EVENTS, commandLine_.listenAddress)) return false;
    port = any.GetBoundPort();
  }
  std::string text =
      "This user may not open port 80, so the server listens on port " + std::to_string(port);
  if (commandLine_.root) {
    // With --root the store keeps the port as it was loaded: the port is this run's alone.
    commandLine_.port = port;
    text += " for this run.";
  } else {
    store_->CreateKey(kSettingsKey);
    store_->SetString(kSettingsKey, "WebPort", std::to_string(port));
    text += " instead; it keeps that port from now on.";
  }
  platform::ShowMessage(text, platform::MessageIcon::kInformation);
  startupPort = port;
  return true;
}

int CTpwsApp::RunHeadless() {
  CConsoleView console;
  document_->AddView(&console);
  document_->SetOverrides({commandLine_.root, commandLine_.port});

  document_->OnNewDocument();
  if (!document_->listenSocket) {
    document_->RemoveView(&console);
    return 1;  // the reason has been shown
  }
  console.PrintTitle(document_->GetTitle());
  platform::ReleaseFreedMemory();

  loop_->SetIdleHook([this](long count) { return OnIdle(count); });
  loop_->Run();

  // The listener has stopped: who was still queued on it then was cut, and is told of.
  if (long long cut = document_->CutAtStop()) {
    platform::ShowMessage(std::to_string(cut) + (cut == 1 ? " client" : " clients") +
                              " still waiting to be accepted at the stop were cut.",
                          platform::MessageIcon::kInformation);
  }
  document_->RemoveView(&console);
  // Every connection and CGI run ends; of the queued requests those answered get their log
  // line, the others none.
  document_.reset();
  return 0;
}

void CTpwsApp::Exit() {
  // As "Exit" does: the settings are saved, the listener is closed, every connection ends.
  if (loop_->quitting() || !document_) return;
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
  if (!probe.Create(*loop_, startupPort, platform::FD_ALL_EVENTS, commandLine_.listenAddress)) {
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
  // finished: a request only becomes finished inside an event handler (or, on an I/O loop,
  // with a notice to the document), so there is nothing more to do until the next event.
  if (!document_) return false;
  if (count == 0) {
    if (!document_->TakeFinishedNotice()) return false;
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
