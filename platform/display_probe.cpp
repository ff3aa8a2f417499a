#include "platform/display_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/unique_fd.h"

namespace platform {

namespace {

// A server that does not accept within this time is as good as absent: Qt would wait on it.
constexpr int kConnectTimeoutMs = 3000;

bool ConnectsWithin(int fd, const sockaddr* address, socklen_t length) {
  if (connect(fd, address, length) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd waiting{fd, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&waiting, 1, kConnectTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// `abstract` puts the path in the abstract namespace (a leading zero byte), where X servers
// on Linux listen first.
bool UnixSocketAnswers(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (path.empty() || path.size() + offset >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  return ConnectsWithin(fd.get(), reinterpret_cast<const sockaddr*>(&address), length);
}

bool TcpAnswers(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool answered = false;
  for (addrinfo* each = found; each && !answered; each = each->ai_next) {
    UniqueFd fd(socket(each->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    answered = fd.get() >= 0 && ConnectsWithin(fd.get(), each->ai_addr, each->ai_addrlen);
  }
  freeaddrinfo(found);
  return answered;
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

bool XDisplayAnswers(const std::string& display) {
  const std::size_t colon = display.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = display.substr(0, colon);
  // The screen after the dot does not change the server.
  const std::string number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
  if (number.empty() || number.size() > 5 ||
      number.find_first_not_of("0123456789") != std::string::npos)
    return false;
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + number;
    return UnixSocketAnswers(path, true) || UnixSocketAnswers(path, false);
  }
  // An IPv6 address is written in brackets before the colon.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return TcpAnswers(host, 6000 + std::atoi(number.c_str()));
}

bool WaylandDisplayAnswers(const std::string& display, const std::string& runtimeDir) {
  if (display.empty()) return false;
  if (display.front() == '/') return UnixSocketAnswers(display, false);
  return !runtimeDir.empty() && UnixSocketAnswers(runtimeDir + "/" + display, false);
}

bool DisplayAnswers(std::string& tried) {
  // QT_QPA_PLATFORM may name a list ("wayland;xcb"); only the platforms it names are asked.
  const std::string qpa = Environment("QT_QPA_PLATFORM");
  const bool askX = qpa.empty() || qpa.find("xcb") != std::string::npos;
  const bool askWayland = qpa.empty() || qpa.find("wayland") != std::string::npos;
  if (!askX && !askWayland) return true;  // offscreen, for one, needs no display server
  const std::string x = Environment("DISPLAY");
  const std::string wayland = Environment("WAYLAND_DISPLAY");
  tried.clear();
  if (askWayland && !wayland.empty()) {
    tried = "WAYLAND_DISPLAY=" + wayland;
    if (WaylandDisplayAnswers(wayland, Environment("XDG_RUNTIME_DIR"))) return true;
  }
  if (askX && !x.empty()) {
    tried += (tried.empty() ? "DISPLAY=" : " or DISPLAY=") + x;
    if (XDisplayAnswers(x)) return true;
  }
  if (tried.empty()) tried = "QT_QPA_PLATFORM=" + qpa;
  return false;
}

bool QtPlatformPluginPresent(const std::vector<std::string>& pluginFolders,
                             const std::string& platformName) {
  // Qt's Wayland platform comes as libqwayland-generic.so, libqwayland-egl.so and others;
  // any of them opens a Wayland display. X11's is libqxcb.so.
  const std::string prefix = platformName == "xcb" ? "libqxcb." : "libq" + platformName + "-";
  for (const std::string& folder : pluginFolders) {
    std::error_code error;
    std::filesystem::directory_iterator each(folder + "/platforms", error);
    for (; !error && each != std::filesystem::directory_iterator(); each.increment(error)) {
      const std::string name = each->path().filename().string();
      if (name.rfind(prefix, 0) == 0 && name.size() > 3 &&
          name.compare(name.size() - 3, 3, ".so") == 0)
        return true;
    }
  }
  return false;
}

bool ChooseDisplay(const std::string& qtPluginFolder, std::string& why) {
  std::string tried;
  if (!DisplayAnswers(tried)) {
    why = "No display answers at " + tried + ", so no window can open.";
    return false;
  }
  const std::string qpa = Environment("QT_QPA_PLATFORM");
  const bool askX = qpa.empty() || qpa.find("xcb") != std::string::npos;
  const bool askWayland = qpa.empty() || qpa.find("wayland") != std::string::npos;
  if (!askX && !askWayland) return true;  // offscreen, for one, needs no plugin of ours
  std::vector<std::string> folders;
  const std::string path = Environment("QT_PLUGIN_PATH");
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t colon = std::min(path.find(':', start), path.size());
    if (colon > start) folders.push_back(path.substr(start, colon - start));
    start = colon + 1;
  }
  if (!qtPluginFolder.empty()) folders.push_back(qtPluginFolder);
  const std::string x = Environment("DISPLAY");
  const std::string wayland = Environment("WAYLAND_DISPLAY");
  bool waylandWithoutPlugin = false;
  const char* chosen = nullptr;
  if (askWayland && !wayland.empty() &&
      WaylandDisplayAnswers(wayland, Environment("XDG_RUNTIME_DIR"))) {
    if (QtPlatformPluginPresent(folders, "wayland"))
      chosen = "wayland";
    else
      waylandWithoutPlugin = true;
  }
  const bool xAnswers = askX && !x.empty() && XDisplayAnswers(x);
  const bool xPlugin = xAnswers && QtPlatformPluginPresent(folders, "xcb");
  if (!chosen && xPlugin) chosen = "xcb";
  if (chosen) {
    if (qpa.empty()) setenv("QT_QPA_PLATFORM", chosen, 1);
    return true;
  }
  if (!waylandWithoutPlugin) {
    why = "Qt has no X11 plugin for the display at DISPLAY=" + x + ", so no window can open.";
    return false;
  }
  why = "Qt has no Wayland plugin (package qt6-wayland) for WAYLAND_DISPLAY=" + wayland;
  if (xAnswers)
    why += ", nor an X11 plugin for DISPLAY=" + x;
  else if (askX && !x.empty())
    why += ", and no X display answers at DISPLAY=" + x;
  else
    why += ", and no X display is named to take instead";
  why += ", so no window can open.";
  return false;
}

}  // namespace platform
