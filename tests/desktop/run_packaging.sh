#!/usr/bin/env bash
# Checks the install and the two Debian packages of a build with the desktop module:
#   cmake --install puts every file in place; `cpack -G DEB` makes tpws (no Qt) and
#   tpws-desktop; both install with dpkg -i; the installed program runs, its man page
#   renders, its .desktop file validates; with only tpws installed, a display run says the
#   desktop is not installed and serves headless. The packages are purged again at the end.
# Usage: tests/desktop/run_packaging.sh BUILD_DIR (as root: it installs packages).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/x_session.sh"

build="$(cd "${1:?usage: run_packaging.sh BUILD_DIR}" && pwd)"
[ -f "$build/lib/tpws/libtpws_desktop.so" ] ||
  x_fail "no desktop module in $build/lib/tpws: the build has no desktop (ui/ with Qt 6)"
[ "$(id -u)" -eq 0 ] || x_fail "run as root: the packages are installed with dpkg -i"
for package in tpws tpws-desktop; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    x_fail "$package is installed already; remove it first (dpkg -P tpws-desktop tpws)"
  fi
done

work="$(mktemp -d)"
installed=
cleanup() {
  [ -n "$installed" ] && dpkg -P tpws-desktop tpws >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# cmake --install: the layout of a desktop program under the prefix.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for file in bin/tpws lib/tpws/libtpws_desktop.so share/applications/tpws.desktop \
  share/man/man1/tpws.1 share/icons/hicolor/scalable/apps/tpws.svg; do
  [ -e "$work/prefix/$file" ] || x_fail "cmake --install put no $file"
done
for size in 16 22 24 32 48 64 128 256; do
  file="$work/prefix/share/icons/hicolor/${size}x$size/apps/tpws.png"
  [ -e "$file" ] || x_fail "cmake --install put no ${size}x$size icon"
  identify -format '%wx%h' "$file" | grep -qx "${size}x$size" ||
    x_fail "$file is not ${size}x$size"
done
echo "ok: cmake --install put the program, the module, the launcher, the icons and the man page"

(cd "$build" && cpack -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; x_fail "cpack -G DEB failed"; }
program=("$work"/packages/tpws_*.deb)
desktop=("$work"/packages/tpws-desktop_*.deb)
[ -f "${program[0]}" ] && [ -f "${desktop[0]}" ] || x_fail "cpack made $(ls "$work/packages")"
if dpkg-deb -f "${program[0]}" Depends | grep -qi qt; then x_fail "tpws depends on Qt"; fi
if dpkg-deb -c "${program[0]}" | grep -q libtpws_desktop; then x_fail "tpws holds the module"; fi
depends="$(dpkg-deb -f "${desktop[0]}" Depends)"
for needed in "tpws (=" libqt6widgets6; do
  case "$depends" in *"$needed"*) ;; *) x_fail "tpws-desktop does not depend on $needed: $depends" ;; esac
done
echo "ok: two packages, tpws without Qt and tpws-desktop ($depends)"

# dpkg takes one install at a time: wait for another one to end.
x_wait 300 sh -c '! pgrep -x apt-get && ! pgrep -x dpkg' || x_fail "another install holds dpkg"
installed=yes
dpkg -i "${program[0]}" >/dev/null
/usr/bin/tpws --version | grep -q "Version 2.5 (Build 440)" || x_fail "tpws --version"
MANPAGER=cat MANWIDTH=80 man -l /usr/share/man/man1/tpws.1 >"$work/man.txt" 2>"$work/man.err" ||
  { cat "$work/man.err"; x_fail "man -l cannot render tpws.1"; }
for section in SYNOPSIS OPTIONS "EXIT STATUS" EXAMPLES FILES --log-folder; do
  grep -q -- "$section" "$work/man.txt" || x_fail "the man page has no $section"
done
echo "ok: installed tpws runs and its man page renders"

# Only tpws installed: a display run (no X server is needed to find the module missing).
mkdir -p "$work/root" "$work/run"
echo '<p>headless</p>' >"$work/root/index.html"
env -C "$work/run" -u WAYLAND_DISPLAY DISPLAY=:99 /usr/bin/tpws --registry "$work/r.reg" \
  --root "$work/root" --port 0 >"$work/stdout" 2>"$work/stderr" &
pid=$!
x_wait 10 grep -q 'http://' "$work/stdout" || { cat "$work/stderr"; x_fail "tpws did not start"; }
port="$(sed -n 's/.*:\([0-9]*\))$/\1/p' "$work/stdout" | head -1)"
[ "$(curl -fsS --max-time 10 "http://127.0.0.1:$port/index.html")" = '<p>headless</p>' ] ||
  x_fail "the headless run did not serve"
grep -q "desktop is not installed" "$work/stderr" ||
  x_fail "no word of the missing desktop: $(cat "$work/stderr")"
kill -TERM "$pid"
wait "$pid" || x_fail "the headless run did not end with status 0"
echo "ok: with only tpws, a display run says the desktop is not installed and serves headless"

dpkg -i "${desktop[0]}" >/dev/null
[ -f /usr/lib/tpws/libtpws_desktop.so ] || x_fail "tpws-desktop put no module in /usr/lib/tpws"
desktop-file-validate /usr/share/applications/tpws.desktop || x_fail "desktop-file-validate"
[ -f /usr/share/icons/hicolor/48x48/apps/tpws.png ] || x_fail "tpws-desktop put no icon"
echo "ok: tpws-desktop installs; its .desktop file validates"

dpkg -P tpws-desktop tpws >/dev/null
installed=
[ ! -e /usr/bin/tpws ] && [ ! -e /usr/lib/tpws ] || x_fail "dpkg -P left files behind"
echo "Packaging checks passed; the packages are purged again."
