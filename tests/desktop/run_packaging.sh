#!/usr/bin/env bash
# Checks the install and the Debian packages of a build with the desktop module:
#   cmake --install puts every file in place; `cpack -G DEB` makes tpws (no Qt) and
#   tpws-desktop, and their -dbgsym packages; lintian finds no error and no warning that is
#   not overridden; all install with dpkg -i; the installed program runs stripped, its debug
#   symbols are found by build id, its man page renders, its .desktop file validates, its
#   AppStream entry validates but for the one warning about the id's form, its user unit
#   passes systemd-analyze and its command serves with the user's settings and state folder;
#   with only tpws installed, a display run says the desktop is not installed and serves
#   headless. The packages are purged again at the end.
# Usage: tests/desktop/run_packaging.sh BUILD_DIR (as root: it installs packages).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/x_session.sh"

build="$(cd "${1:?usage: run_packaging.sh BUILD_DIR}" && pwd)"
[ -f "$build/lib/tpws/libtpws_desktop.so" ] ||
  x_fail "no desktop module in $build/lib/tpws: the build has no desktop (ui/ with Qt 6)"
[ "$(id -u)" -eq 0 ] || x_fail "run as root: the packages are installed with dpkg -i"
packages=(tpws-desktop-dbgsym tpws-dbgsym tpws-desktop tpws)
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    x_fail "$package is installed already; remove it first (dpkg -P ${packages[*]})"
  fi
done

work="$(mktemp -d)"
installed=
cleanup() {
  [ -n "$installed" ] && dpkg -P "${packages[@]}" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# cmake --install: the layout of a desktop program under the prefix.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for file in bin/tpws lib/tpws/libtpws_desktop.so share/applications/tpws.desktop \
  share/man/man1/tpws.1.gz share/icons/hicolor/scalable/apps/tpws.svg \
  share/metainfo/tpws.metainfo.xml lib/systemd/user/tpws.service \
  share/doc/tpws/copyright share/doc/tpws/changelog.gz share/doc/tpws-desktop/copyright; do
  [ -e "$work/prefix/$file" ] || x_fail "cmake --install put no $file"
done
for size in 16 22 24 32 48 64 128 256; do
  file="$work/prefix/share/icons/hicolor/${size}x$size/apps/tpws.png"
  [ -e "$file" ] || x_fail "cmake --install put no ${size}x$size icon"
  identify -format '%wx%h' "$file" | grep -qx "${size}x$size" ||
    x_fail "$file is not ${size}x$size"
done
echo "ok: cmake --install put the program, the module, the launcher, the icons, the man page," \
  "the AppStream entry, the user unit and the copyright files"

(cd "$build" && cpack -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; x_fail "cpack -G DEB failed"; }
program=("$work"/packages/tpws_*.deb)
desktop=("$work"/packages/tpws-desktop_*.deb)
debug=("$work"/packages/tpws-dbgsym_*.ddeb "$work"/packages/tpws-desktop-dbgsym_*.ddeb)
[ -f "${program[0]}" ] && [ -f "${desktop[0]}" ] && [ -f "${debug[0]}" ] && [ -f "${debug[1]}" ] ||
  x_fail "cpack made $(ls "$work/packages")"
if dpkg-deb -f "${program[0]}" Depends | grep -qi qt; then x_fail "tpws depends on Qt"; fi
if dpkg-deb -c "${program[0]}" | grep -q libtpws_desktop; then x_fail "tpws holds the module"; fi
depends="$(dpkg-deb -f "${desktop[0]}" Depends)"
for needed in "tpws (=" libqt6widgets6; do
  case "$depends" in *"$needed"*) ;; *) x_fail "tpws-desktop does not depend on $needed: $depends" ;; esac
done
case "$(dpkg-deb -f "${desktop[0]}" Recommends)" in *qt6-wayland*) ;;
  *) x_fail "tpws-desktop does not recommend qt6-wayland" ;; esac
echo "ok: two packages, tpws without Qt and tpws-desktop ($depends), and their debug symbols"

# Every tag lintian reports as an error or a warning fails, unless the package overrides it
# (packaging/lintian/ says why for each).
for package in "${program[0]}" "${desktop[0]}" "${debug[@]}"; do
  lintian --fail-on error,warning "$package" >"$work/lintian.log" 2>"$work/lintian.err" ||
    { cat "$work/lintian.log" "$work/lintian.err"; x_fail "lintian: $(basename "$package")"; }
done
echo "ok: lintian reports no error and no warning on the four packages"

# dpkg takes one install at a time: wait for another one to end.
x_wait 300 sh -c '! pgrep -x apt-get && ! pgrep -x dpkg' || x_fail "another install holds dpkg"
installed=yes
dpkg -i "${program[0]}" >/dev/null
# The version forms all come from project(VERSION 2.5.440) in CMakeLists.txt.
/usr/bin/tpws --version | grep -q "Version 2.5 (Build 440)" || x_fail "tpws --version"
[ "$(dpkg-query -W -f='${Version}' tpws)" = 2.5.440 ] || x_fail "the package's version"
file /usr/bin/tpws | grep -q ', stripped' || x_fail "/usr/bin/tpws is not stripped"
MANPAGER=cat MANWIDTH=80 man -l /usr/share/man/man1/tpws.1.gz >"$work/man.txt" 2>"$work/man.err" ||
  { cat "$work/man.err"; x_fail "man -l cannot render tpws.1"; }
for section in SYNOPSIS OPTIONS "EXIT STATUS" EXAMPLES FILES --log-folder "tpws 2.5 (Build 440)" \
  "systemctl --user enable --now tpws.service"; do
  grep -q -- "$section" "$work/man.txt" || x_fail "the man page has no $section"
done
echo "ok: installed tpws runs and its man page renders"

dpkg -i "${debug[0]}" >/dev/null
id="$(readelf -n /usr/bin/tpws | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')"
[ -n "$id" ] && [ -f "/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
  x_fail "tpws-dbgsym holds no debug file for build id '$id'"
readelf -S "/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" 2>/dev/null | grep -q '\.symtab' ||
  x_fail "the debug file of tpws has no symbol table"
echo "ok: tpws-dbgsym holds the symbols of /usr/bin/tpws under its build id"

# The user unit: systemd's own check wants the program present and a runtime folder.
unit=/usr/lib/systemd/user/tpws.service
mkdir -m 700 "$work/xdg-runtime"
XDG_RUNTIME_DIR="$work/xdg-runtime" systemd-analyze verify --user --man=no "$unit" \
  >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; x_fail "systemd-analyze verify $unit"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; x_fail "systemd-analyze has remarks"; }
# Its command as systemd runs it for a user whose home is a fresh folder (%S is the user's
# state folder, $XDG_STATE_HOME): the settings come from and go to the usual store, the hit
# log goes to the state folder. The store names a free port, where the user's has 80.
home="$work/home"
mkdir -p "$home/.config/tpws" "$home/.local/state/tpws" "$work/site"
echo '<p>unit</p>' >"$work/site/index.html"
printf 'REGEDIT4\r\n\r\n[%s]\r\n"WebPagesRoot"="%s"\r\n"WebPort"="0"\r\n"LoggingOn"="1"\r\n' \
  'HKEY_LOCAL_MACHINE\SOFTWARE\Brannic\Tolvan Web Database Publisher\Tolvan Personal Web Server\Directories' \
  "$work/site" >"$home/.config/tpws/registry.reg"
command="$(sed -n 's/^ExecStart=//p' "$unit")"
command="${command//%S/$home/.local/state}"
case "$command" in tpws\ *) ;; *) x_fail "the unit's command is not tpws: $command" ;; esac
# shellcheck disable=SC2086  # the unit's command line, split as systemd splits this one
env -i PATH=/usr/bin:/bin HOME="$home" DISPLAY=:99 $command \
  >"$work/unit.out" 2>"$work/unit.err" </dev/null &
pid=$!
x_wait 10 grep -q 'http://' "$work/unit.out" || { cat "$work/unit.err"; x_fail "the unit's command did not start"; }
port="$(sed -n 's/.*:\([0-9]*\))$/\1/p' "$work/unit.out" | head -1)"
[ "$(curl -fsS --max-time 10 "http://127.0.0.1:$port/index.html")" = '<p>unit</p>' ] ||
  x_fail "the unit's command did not serve"
kill -TERM "$pid"
wait "$pid" || x_fail "the unit's command did not end with status 0: $(cat "$work/unit.err")"
grep -q 'index.html' "$home"/.local/state/tpws/default\ Log\ *.hsl ||
  x_fail "no hit log in the state folder: $(ls -A "$home/.local/state/tpws")"
grep -q 'ServerName' "$home/.config/tpws/registry.reg" || x_fail "the settings were not saved"
if grep -qi 'desktop\|display' "$work/unit.err"; then x_fail "the unit looked for a display"; fi
[ -z "$(ls -A "$work/site" | grep -v '^index.html$')" ] || x_fail "the unit wrote into the root"
echo "ok: the user unit verifies, and its command serves headless with the user's store and state folder"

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

dpkg -i "${desktop[0]}" "${debug[1]}" >/dev/null
[ -f /usr/lib/tpws/libtpws_desktop.so ] || x_fail "tpws-desktop put no module in /usr/lib/tpws"
desktop-file-validate /usr/share/applications/tpws.desktop || x_fail "desktop-file-validate"
[ -f /usr/share/icons/hicolor/48x48/apps/tpws.png ] || x_fail "tpws-desktop put no icon"
echo "ok: tpws-desktop installs; its .desktop file validates"

# appstreamcli fails on warnings too. The id has no reverse-DNS form while the project has no
# domain: that one warning is accepted, and any other error or warning fails.
metainfo=/usr/share/metainfo/tpws.metainfo.xml
appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" 2>&1 || true
grep -E '^[EW]: ' "$work/appstream.log" >"$work/appstream.issues" || true
if grep -vE '^W: tpws:[0-9]+: cid-desktopapp-is-not-rdns tpws$' "$work/appstream.issues"; then
  cat "$work/appstream.log"
  x_fail "appstreamcli validate --no-net $metainfo"
fi
grep -q 'cid-desktopapp-is-not-rdns' "$work/appstream.issues" ||
  grep -q 'Validation was successful' "$work/appstream.log" ||
  { cat "$work/appstream.log"; x_fail "appstreamcli gave no verdict"; }
grep -q '<release version="2.5.440"' "$metainfo" || x_fail "the AppStream release is not 2.5.440"
echo "ok: the AppStream entry validates but for the id's form"

dpkg -P "${packages[@]}" >/dev/null
installed=
[ ! -e /usr/bin/tpws ] && [ ! -e /usr/lib/tpws ] || x_fail "dpkg -P left files behind"
echo "Packaging checks passed; the packages are purged again."
