#pragma once

// The desktop program is a shared module of ui/ and Qt alone, loaded with dlopen only when a
// window is to open, so that a headless run never maps Qt. The program links the engine and
// exports its symbols: the module uses the program's one copy of the loop, the message sink
// and the string table. This header is the whole contract between the two.
//
// The program's order of start-up with a display:
//   1. SIGINT and SIGTERM are watched on the engine's loop (before any thread starts);
//   2. the module is loaded and Open() makes the QApplication and installs message boxes as
//      the message sink, so that every later start-up message is a message box; the loop is
//      watched from then on, so that a stop signal also ends a start-up message box;
//   3. the program reads the store, checks the port and makes the document;
//   4. Run() makes the frame, the view and the tray icon over the document, starts listening
//      and runs Qt's loop with the engine's loop inside it until the program ends;
//   5. Close() ends the QApplication, also after a start that failed before Run().
// When the module cannot be loaded or Open() fails, the program says why on standard error
// and serves headless.

#include <functional>
#include <string>

class CTpwsDoc;
namespace platform {
class EventLoop;
class RegistryFile;
}  // namespace platform

// What the program hands the desktop to run over; the module needs nothing else of it.
struct DesktopContext {
  CTpwsDoc& document;
  platform::EventLoop& loop;
  // The default server name the options sheet offers.
  std::string hostName;
  // The program's idle step (the hit log's), run by the loop between its batches; true while
  // it has more to do.
  std::function<bool(long count)> idle;
  // The settings store the document saves when it closes; the desktop keeps the window's
  // place in it under a key of its own. May be null.
  platform::RegistryFile* store = nullptr;
};

// Changed whenever the classes here change, so that a module of another build is refused.
constexpr int kDesktopModuleVersion = 3;
// The module's one exported function, `extern "C" DesktopModule* TpwsDesktopModule()`.
constexpr const char kDesktopModuleSymbol[] = "TpwsDesktopModule";
// Names another module file, for tests; else the program looks in $ORIGIN/../lib/tpws/.
constexpr const char kDesktopModuleEnv[] = "TPWS_DESKTOP_MODULE";
constexpr const char kDesktopModuleFile[] = "libtpws_desktop.so";

class DesktopModule {
 public:
  virtual ~DesktopModule() = default;
  virtual int version() const { return kDesktopModuleVersion; }

  // Makes the QApplication from the program's arguments and installs the message-box sink.
  // While a start-up message box is open, the loop's handlers run (the stop signals among
  // them). False when no display can be opened; `why` then says so.
  virtual bool Open(int& argc, char** argv, platform::EventLoop& loop, std::string& why) = 0;

  // Whether a tray host was running when Open() was called (decided once).
  virtual bool HasTray() const = 0;

  // Runs the desktop program over the document until "E&xit", "Stop the Server" or Exit().
  // The document has loaded nothing yet: Run() calls OnNewDocument() as the framework does.
  // When listening cannot start, the reason is shown and the program runs on without a
  // listener, so that the user can choose another port. The result is the exit status (0).
  // On return the document's settings are saved and the listener is closed; the program then
  // ends the connections, the CGI runs and the drains as after a headless run.
  virtual int Run(const DesktopContext& context) = 0;

  // Ends the QApplication that Open() made. The program calls it before it returns from main,
  // whether Run() ran or not: left to exit()'s handlers, the application's end would find the
  // program's objects gone. Safe to call more than once.
  virtual void Close() = 0;

  // Ends the program as "E&xit" does (SIGINT, SIGTERM). Safe to call more than once. Before
  // Run() it closes a message box that is open, and Run() then ends at once.
  virtual void Exit() = 0;
};

extern "C" {
using TpwsDesktopModuleFunction = DesktopModule* (*)();
}
