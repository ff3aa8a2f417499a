#include "app/command_line.h"

#include <cctype>

#include "platform/async_socket.h"

namespace {

bool ParsePort(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  port = value;
  return true;
}

// A count of seconds, programs or bytes: decimal digits only, at most `largest`.
bool ParseCount(const std::string& text, unsigned long long largest, unsigned long long& count) {
  if (text.empty() || text.size() > 19) return false;
  unsigned long long value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  if (value > largest) return false;
  count = value;
  return true;
}

bool ContainsSwitch(const std::string& arg) {
  for (std::size_t i = 0; i + 1 < arg.size(); ++i)
    if (arg[i] == '/' && (arg[i + 1] == 'I' || arg[i + 1] == 'i')) return true;
  return false;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string name = arg, value;
    bool hasValue = false;
    if (arg.rfind("--", 0) == 0) {
      std::size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        hasValue = true;
      }
    }
    auto takeValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= args.size()) {
        line.error = "option " + name + " needs a value";
        return false;
      }
      value = args[++i];
      return true;
    };
    if (name == "--headless" && !hasValue) {
      line.headless = true;
    } else if (name == "--help" && !hasValue) {
      line.help = true;
    } else if (name == "--version" && !hasValue) {
      line.version = true;
    } else if (name == "--keep-alive" && !hasValue) {
      line.keepAlive = true;
    } else if (name == "--live-reload" && !hasValue) {
      line.liveReload = true;
    } else if (name == "--root") {
      if (!takeValue()) return line;
      line.root = value;
    } else if (name == "--registry") {
      if (!takeValue()) return line;
      line.registry = value;
    } else if (name == "--log-folder") {
      if (!takeValue()) return line;
      line.logFolder = value;
    } else if (name == "--port") {
      if (!takeValue()) return line;
      int port = 0;
      if (!ParsePort(value, port)) {
        line.error = "--port needs a number from 0 to 65535, not \"" + value + "\"";
        return line;
      }
      line.port = port;
    } else if (name == "--cgi-timeout") {
      if (!takeValue()) return line;
      unsigned long long seconds = 0;
      // The bound keeps the value an int; it is still longer than any program run.
      if (!ParseCount(value, 1u << 30, seconds)) {
        line.error = "--cgi-timeout needs a number of seconds, not \"" + value + "\"";
        return line;
      }
      line.cgiTimeoutSeconds = static_cast<int>(seconds);
    } else if (name == "--cgi-output-limit") {
      if (!takeValue()) return line;
      if (!ParseCount(value, ~0ULL, line.cgiOutputLimit)) {
        line.error = "--cgi-output-limit needs a number of bytes, not \"" + value + "\"";
        return line;
      }
    } else if (name == "--threads") {
      if (!takeValue()) return line;
      unsigned long long threads = 0;
      // More loops than this would only cost memory and start-up time.
      if (!ParseCount(value, 1024, threads) || threads == 0) {
        line.error = "--threads needs a number from 1 to 1024, not \"" + value + "\"";
        return line;
      }
      line.threads = static_cast<int>(threads);
    } else if (name == "--request-timeout" || name == "--send-timeout" || name == "--cgi-max" ||
               name == "--max-connections" || name == "--keep-alive-timeout") {
      if (!takeValue()) return line;
      unsigned long long count = 0;
      // The bound keeps a number of seconds an int; it is still longer than any wait.
      if (!ParseCount(value, 1u << 30, count)) {
        line.error = name + " needs a whole number, not \"" + value + "\"";
        return line;
      }
      int& field = name == "--request-timeout"      ? line.requestTimeoutSeconds
                   : name == "--send-timeout"       ? line.sendTimeoutSeconds
                   : name == "--cgi-max"            ? line.cgiMax
                   : name == "--keep-alive-timeout" ? line.keepAliveTimeoutSeconds
                                                    : line.maxConnections;
      field = static_cast<int>(count);
    } else if (name == "--body-budget" || name == "--cache-size") {
      if (!takeValue()) return line;
      unsigned long long bytes = 0;
      if (!ParseCount(value, 1ULL << 62, bytes)) {
        line.error = name + " needs a number of bytes, not \"" + value + "\"";
        return line;
      }
      long long& field = name == "--body-budget" ? line.bodyBudget : line.cacheSize;
      field = static_cast<long long>(bytes);
    } else if (name == "--listen") {
      if (!takeValue()) return line;
      if (!platform::IsNumericAddress(value)) {
        line.error = "--listen needs a numeric IPv4 or IPv6 address, not \"" + value + "\"";
        return line;
      }
      line.listenAddress = value;
    } else if (arg == "/I" || arg == "/i") {
      line.silent = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      line.error = "unknown option " + arg;
      return line;
    } else {
      // Any other argument names a configuration file; the two characters "/I" inside it
      // still silence a failed start.
      if (ContainsSwitch(arg)) line.silent = true;
      if (!line.configFile) line.configFile = arg;
    }
  }
  return line;
}

std::string UsageText() {
  // In short what the man page tpws(1) says; an option added here is added there too.
  return "Usage: tpws [options] [configuration-file]\n"
         "Serves one folder to web browsers over HTTP/1.0. With a display it opens the desktop\n"
         "program (a tray icon, or a minimised window); without one, or with --headless, it\n"
         "serves in the terminal and prints one line per request.\n"
         "\n"
         "  --headless         run without a window, also when a display is available\n"
         "  --root DIR         serve DIR for this run (the stored setting is kept)\n"
         "  --port N           listen on port N for this run (0: any free port)\n"
         "  --registry FILE    keep the settings in FILE\n"
         "                     (else $TPWS_REGISTRY, else $XDG_CONFIG_HOME/tpws/registry.reg)\n"
         "  --log-folder DIR   write the hit logs into DIR for this run (else the current folder)\n"
         "  --live-reload      reload the pages open in browsers when their files change, for\n"
         "                     this run (the stored setting is kept)\n"
         "  --listen ADDRESS   listen on the numeric IPv4 or IPv6 ADDRESS only, for example\n"
         "                     127.0.0.1 or ::1 (default: every local address)\n"
         "  --request-timeout SECONDS\n"
         "                     cut a client whose request line and headers take longer, or\n"
         "                     whose body pauses longer (default 60; 0: no limit)\n"
         "  --send-timeout SECONDS\n"
         "                     cut a client that takes nothing of its answer for that long\n"
         "                     (default 60; 0: no limit)\n"
         "  --body-budget BYTES\n"
         "                     hold at most BYTES of request bodies at once; a body past it\n"
         "                     waits (default 536870912; 0: no limit)\n"
         "  --cache-size BYTES answer small files and listings from at most BYTES of memory,\n"
         "                     kept true by a watch of the root (default 67108864; 0: no\n"
         "                     cache)\n"
         "  --cgi-max N        run at most N CGI programs at once; past it answer 503\n"
         "                     (default 100; 0: no limit)\n"
         "  --max-connections N\n"
         "                     keep at most N client connections open at once; further\n"
         "                     clients wait to be accepted (default 10000; 0: no limit)\n"
         "  --keep-alive       keep a connection open for the next request when the browser\n"
         "                     asks and the answer has a length, for this run (the stored\n"
         "                     setting is kept)\n"
         "  --keep-alive-timeout SECONDS\n"
         "                     close a kept connection idle for that long (default 5; 0: no\n"
         "                     limit)\n"
         "  --cgi-timeout SECONDS\n"
         "                     stop a CGI program still running after SECONDS and answer 504\n"
         "                     (default 300; 0: no limit)\n"
         "  --cgi-output-limit BYTES\n"
         "                     stop a CGI program whose output goes past BYTES and answer 502\n"
         "                     (default 1073741824; 0: no limit)\n"
         "  --threads N        serve connections on N threads, each with a loop of its own\n"
         "                     (default: one per processor the program may run on; 1: on the\n"
         "                     thread of the window or the console)\n"
         "  --help             show this text\n"
         "  --version          show the version\n"
         "  /I                 end silently when the server cannot start\n"
         "\n"
         "A first start that may not bind port 80 takes 8080 (or a free port) and keeps it.\n"
         "Exit status: 0 after an orderly stop, 1 when the server could not start, 2 for a\n"
         "usage error. See tpws(1).\n";
}
