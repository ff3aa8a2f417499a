#!/usr/bin/env bash
# Runs the desktop program for real under Xvfb with a window manager and a tray host:
#   a start on a port another program holds ends with status 1, after its message box or
#   silently with "/I", and does not crash;
#   a start whose listener cannot listen after the port check passed shows its message box,
#   keeps running behind the tray icon with "(Error! Not Listening!)" in the window's title,
#   and "Stop the Server" ends it with status 0;
#   the tray icon appears and its menu opens; "Open Tolvan Personal Web Server" shows the
#   main window with the server's title; the program serves curl while the window exists;
#   with the about box open the tray menu opens; with the options sheet open, it opens and
#   "Stop the Server" ends the program with status 0 and the settings saved.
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
holder=
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; x_stop_session; rm -rf "$X_WORK"' EXIT
x_start_session

root="$X_WORK/root"
mkdir -p "$root" "$X_WORK/logs"
echo '<p>served beside the tray</p>' >"$root/index.html"
store="$X_WORK/registry.reg"
title="Tolvan Personal Web Server"
unset TPWS_DESKTOP_MODULE

start() {  # starts the program in the background with the arguments given; sets pid
  "$tpws" --registry "$store" --log-folder "$X_WORK/logs" "$@" >"$X_WORK/stdout" \
    2>"$X_WORK/stderr" &
  pid=$!
}
finished() { ! kill -0 "$pid" 2>/dev/null; }
output() { echo "--- standard error:"; cat "$X_WORK/stderr"; }
# Waits for the program's end and checks its exit status.
ends_with() {  # STATUS WHAT
  x_wait 20 finished || { output; x_fail "$2: the program did not end"; }
  local status=0
  wait "$pid" || status=$?
  [ "$status" -eq "$1" ] || { output; x_fail "$2: exit status $status, not $1"; }
}
# Answers the message box that the program shows with Return.
answer_box() {  # WHAT
  x_wait 20 x_titled_window "$pid" "$title" || { output; x_fail "$1: no message box"; }
  local box
  box="$(x_titled_window "$pid" "$title")"
  xdotool windowactivate --sync "$box" 2>/dev/null || xdotool windowfocus --sync "$box"
  xdotool key Return
}

# A port that another program listens on: the start fails before any window, with its message
# box unless "/I" is given, and ends with status 1 (not with a crash at the exit).
port="$(x_free_port)"
x_write_store "$store" "$port" "$root"
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("", int(sys.argv[1]))); s.listen(); time.sleep(300)' "$port" &
holder=$!
x_wait 10 sh -c "! python3 -c 'import socket; socket.socket().bind((\"\", $port))'" ||
  x_fail "the port could not be taken"
start
answer_box "port in use"
ends_with 1 "port in use"
echo "ok: a start on a taken port showed its message and ended with status 1"
start /I
ends_with 1 "port in use with /I"
[ -z "$(x_titled_window "$pid" "$title")" ] || x_fail "/I: a window was shown"
echo "ok: a start on a taken port with /I ended silently with status 1"
kill "$holder"
wait "$holder" 2>/dev/null || true
holder=

# Listening fails after the port check passed (a preloaded library makes listen() fail): the
# message box, then the program keeps running behind the tray, and the window tells it.
cc -shared -fPIC -O2 -o "$X_WORK/fail_listen.so" "$here/fail_listen.c"
port="$(x_free_port)"
x_write_store "$store" "$port" "$root"
LD_PRELOAD="$X_WORK/fail_listen.so" start
answer_box "no listener"
x_wait 20 x_tray_icon "$pid" || { output; x_fail "no listener: no tray icon appeared"; }
icon="$(x_tray_icon "$pid")"
sleep 1
finished && { output; x_fail "no listener: the program ended"; }
x_open_tray_menu "$pid" "$icon" >/dev/null || { output; x_fail "no listener: no tray menu"; }
xdotool key Down Return
x_wait 10 xdotool search --onlyvisible --pid "$pid" --name "Error! Not Listening!" ||
  { output; x_fail "no listener: no window titled \"(Error! Not Listening!)\""; }
echo "ok: without a listener the program runs on: $(xdotool getwindowname \
  "$(xdotool search --onlyvisible --pid "$pid" --name "Error! Not Listening!" | head -1)")"
x_open_tray_menu "$pid" "$icon" >/dev/null || { output; x_fail "no listener: no tray menu"; }
xdotool key Up Return
ends_with 0 "no listener, \"Stop the Server\""
echo "ok: without a listener \"Stop the Server\" ended the program with status 0"

port="$(x_free_port)"
x_write_store "$store" "$port" "$root"
start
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

# The about box stays open while the tray menu opens and closes again.
before="$(x_visible_windows "$pid")"
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
xdotool key --delay 120 alt+h a  # "&About..."
about="$(x_new_window "$pid" "$before")" || { output; x_fail "the about box did not open"; }
menu="$(x_open_tray_menu "$pid" "$icon")" ||
  { output; x_fail "the tray menu did not open while the about box was open"; }
xdotool key Escape
x_wait 10 sh -c "! xwininfo -id $menu | grep -q IsViewable" || x_fail "the tray menu stayed open"
xwininfo -id "$about" | grep -q IsViewable || x_fail "the about box went with the tray menu"
echo "ok: tray menu $menu opened over the about box"
xdotool windowactivate --sync "$about" 2>/dev/null || xdotool windowfocus --sync "$about"
xdotool key Return
x_wait 10 sh -c "! xwininfo -id $about | grep -q IsViewable" || x_fail "the about box stayed open"

# The options sheet stays open while the tray menu is used.
before="$(x_visible_windows "$pid")"
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
xdotool key --delay 120 alt+s p  # "&Properties..."
sheet="$(x_new_window "$pid" "$before")" || { output; x_fail "the options sheet did not open"; }
echo "ok: options sheet $sheet opened"
# Up from no selection takes the menu's last item, "Stop the Server".
menu="$(x_open_tray_menu "$pid" "$icon")" ||
  { output; x_fail "the tray menu did not open while the options sheet was open"; }
echo "ok: tray menu $menu opened over the options sheet"
xdotool key Up Return
ends_with 0 "\"Stop the Server\" with the options sheet open"
# The store held two values; the saved one holds every setting.
for value in '"WebPort"="'"$port"'"' '"AllowListing"="1"' '"ServerName"="localhost"'; do
  grep -qF "$value" "$store" || x_fail "settings not saved: no $value in $(cat "$store")"
done
echo "ok: \"Stop the Server\" with the options sheet open ended the program with status 0" \
  "and saved the settings"
echo "Desktop run under Xvfb passed."
