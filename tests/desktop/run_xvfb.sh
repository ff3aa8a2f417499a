#!/usr/bin/env bash
# Runs the desktop program for real under Xvfb with a tray host (trayer):
#   the tray icon appears and its menu opens; "Open Tolvan Personal Web Server" shows the
#   main window with the server's title; the program serves curl while the window exists;
#   "Stop the Server" ends it with status 0 and the settings saved.
# Usage: tests/desktop/run_xvfb.sh BUILD_DIR (a build with the desktop module).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/x_session.sh"

build="$(cd "${1:?usage: run_xvfb.sh BUILD_DIR}" && pwd)"
tpws="$build/app/tpws"
module="$build/lib/tpws/libtpws_desktop.so"
[ -x "$tpws" ] || x_fail "no program at $tpws"
[ -f "$module" ] || x_fail "no desktop module at $module: the build has no desktop (ui/ with Qt 6)"

X_WORK="$(mktemp -d)"
trap 'x_stop_session; rm -rf "$X_WORK"' EXIT
x_start_session

root="$X_WORK/root"
mkdir -p "$root" "$X_WORK/logs"
echo '<p>served beside the tray</p>' >"$root/index.html"
port="$(x_free_port)"
store="$X_WORK/registry.reg"
x_write_store "$store" "$port" "$root"

unset TPWS_DESKTOP_MODULE

"$tpws" --registry "$store" --log-folder "$X_WORK/logs" >"$X_WORK/stdout" 2>"$X_WORK/stderr" &
pid=$!
finished() { ! kill -0 "$pid" 2>/dev/null; }
output() { echo "--- standard error:"; cat "$X_WORK/stderr"; }

x_wait 20 x_tray_icon "$pid" || { output; x_fail "no tray icon appeared"; }
icon="$(x_tray_icon "$pid")"
if grep -qi 'serving without a window' "$X_WORK/stderr"; then
  output
  x_fail "the desktop did not open"
fi
grep -q 'libQt6Widgets' "/proc/$pid/maps" || x_fail "Qt is not mapped"
echo "ok: tray icon $icon"

# Down then Return runs the menu's first item, "Open Tolvan Personal Web Server".
menu="$(x_open_tray_menu "$pid" "$icon")" || { output; x_fail "the tray menu did not open"; }
echo "ok: tray menu $menu opened"
xdotool key Down Return
x_wait 10 xdotool search --onlyvisible --pid "$pid" --name "localhost:$port" ||
  { output; x_fail "the main window did not show with the server's title"; }
window="$(xdotool search --onlyvisible --pid "$pid" --name "localhost:$port" | head -1)"
echo "ok: main window $window: $(xdotool getwindowname "$window")"

body="$(curl -fsS --max-time 10 "http://127.0.0.1:$port/index.html")" ||
  { output; x_fail "curl got no answer"; }
[ "$body" = '<p>served beside the tray</p>' ] || x_fail "curl got $body"
xwininfo -id "$window" >/dev/null 2>&1 || x_fail "the main window went away while serving"
echo "ok: served curl while the window exists"

# Up from no selection takes the menu's last item, "Stop the Server".
menu="$(x_open_tray_menu "$pid" "$icon")" || { output; x_fail "the tray menu did not open again"; }
xdotool key Up Return
x_wait 20 finished || { output; x_fail "\"Stop the Server\" did not end the program"; }
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || { output; x_fail "exit status $status after \"Stop the Server\""; }
# The store held two values; the saved one holds every setting.
for value in '"WebPort"="'"$port"'"' '"AllowListing"="1"' '"ServerName"="localhost"'; do
  grep -qF "$value" "$store" || x_fail "settings not saved: no $value in $(cat "$store")"
done
echo "ok: \"Stop the Server\" ended the program with status 0 and saved the settings"
echo "Desktop run under Xvfb passed."
