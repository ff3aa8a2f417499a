# Sourced by scripts/run and scripts/test: makes sure the Debian packages they need are there.
# As root, missing packages are installed with apt-get; otherwise the exact apt-get line is
# printed and the script stops.

# A package counts as there when it is installed, or when an installed package provides it
# (a Node.js build of its own provides npm, and Debian's npm would conflict with it).
have_package() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed" && return 0
  dpkg-query -W -f='${Status}\t${Provides}\n' 2>/dev/null |
    grep "^install ok installed" | cut -f2 | tr ',' '\n' | sed 's/ *(.*//; s/^ *//' |
    grep -qx "$1"
}

need_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    have_package "$pkg" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >&2 || true
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 || {
      echo "apt-get could not install: ${missing[*]}" >&2
      exit 1
    }
  else
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

# What building the server needs.
BUILD_PACKAGES=(g++ cmake make media-types)
# What the tests need on top: GoogleTest, real clients, a browser and Node.js with npm to drive
# it (puppeteer-core, installed into the build), ffmpeg for the video the browser plays, a CGI
# library, locale sources (a test compiles a German locale when none is installed), iproute2's
# ss (a test reads the congestion control of the server's socket), and for the gates git (the
# list of files) and clang-format (their layout).
TEST_PACKAGES=(googletest libgtest-dev libgmock-dev python3 curl chromium nodejs npm ffmpeg
               libcgi-pm-perl perl util-linux procps clang libclang-rt-14-dev locales git
               clang-format apache2-utils iproute2)
# The desktop module (Qt 6 Widgets), its images, its packages and their checks (lintian, the
# AppStream validator, systemd-analyze for the user unit), and the desktop runs under a
# private X server with a window manager and a tray host (scripts/test, scripts/screenshots),
# which also renders the options sheet under Qt's GTK theme.
DESKTOP_PACKAGES=(qt6-base-dev librsvg2-bin imagemagick fonts-dejavu-core xvfb xauth trayer
                  openbox xdotool x11-utils desktop-file-utils man-db dpkg-dev file
                  qt6-gtk-platformtheme lintian appstream systemd)
