# Sourced by the desktop runs (tests/desktop/run_xvfb.sh, scripts/screenshots): a private X
# server (Xvfb) on a free display with a tray host (trayer) and a window manager (openbox) in
# it, and the means to find and work the program's windows there. Keyboard focus is given
# with `xdotool windowfocus`; the window manager frames the top-level windows, so a tray icon
# is told apart from them by its place inside trayer's panel.

x_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Polls a command for up to $1 seconds; true as soon as it succeeds.
x_wait() {
  local seconds="$1"
  shift
  local deadline=$((SECONDS + seconds))
  while [ "$SECONDS" -lt "$deadline" ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  "$@" >/dev/null 2>&1
}

# Starts Xvfb, openbox and, unless $1 is "no-tray", trayer; sets DISPLAY, XDG_RUNTIME_DIR and
# the pids for x_stop_session. $X_WORK is a private folder of the caller.
x_start_session() {
  local display_file="$X_WORK/display"
  : >"$display_file"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" \
    >"$X_WORK/xvfb.log" 2>&1 &
  X_XVFB_PID=$!
  x_wait 20 grep -q '[0-9]' "$display_file" ||
    x_fail "Xvfb did not start: $(cat "$X_WORK/xvfb.log")"
  export DISPLAY=":$(tr -dc 0-9 <"$display_file")"
  export XDG_RUNTIME_DIR="$X_WORK/runtime"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  # Its own configuration folder, so that no user's settings take part.
  XDG_CONFIG_HOME="$X_WORK/wm-config" openbox --sm-disable >"$X_WORK/openbox.log" 2>&1 &
  X_WM_PID=$!
  x_wait 10 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
    x_fail "openbox did not start: $(cat "$X_WORK/openbox.log")"
  X_TRAYER_PID=
  if [ "${1:-}" != "no-tray" ]; then
    # The panel is mapped once trayer has taken the tray selection. Right after another X
    # session has ended, trayer now and then gives up at once; it is given a few tries.
    local try
    for try in 1 2 3; do
      trayer --edge top --align right --widthtype pixel --width 160 --height 28 \
        --transparent false >"$X_WORK/trayer.log" 2>&1 &
      X_TRAYER_PID=$!
      x_wait 10 sh -c 'xwininfo -root -tree | grep -q "(\"panel\" \"trayer\")"' && break
      kill "$X_TRAYER_PID" 2>/dev/null
      wait "$X_TRAYER_PID" 2>/dev/null
      X_TRAYER_PID=
      [ "$try" -lt 3 ] || x_fail "trayer did not start: $(cat "$X_WORK/trayer.log")"
      sleep 1
    done
    sleep 0.5
  fi
}

x_stop_session() {
  [ -n "${X_TRAYER_PID:-}" ] && kill "$X_TRAYER_PID" 2>/dev/null
  [ -n "${X_WM_PID:-}" ] && kill "$X_WM_PID" 2>/dev/null
  [ -n "${X_XVFB_PID:-}" ] && kill "$X_XVFB_PID" 2>/dev/null
  wait 2>/dev/null || true
}

# The id of a mapped window of the process that trayer has taken into its panel; nothing
# when there is none.
x_tray_icon() {
  local pid="$1" panel window inside
  panel="$(xwininfo -root -tree | awk '/\("panel" "trayer"\)/ {print $1; exit}')"
  [ -n "$panel" ] || return 1
  inside="$(xwininfo -tree -id "$panel" 2>/dev/null | awk '$1 ~ /^0x/ {print $1}')"
  for window in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do
    if echo "$inside" | grep -qx "$(printf '0x%x' "$window")"; then
      echo "$window"
      return 0
    fi
  done
  return 1
}

# The id of the program's mapped window whose title is exactly $2; nothing when there is none.
x_titled_window() {
  local window
  for window in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
    if [ "$(xdotool getwindowname "$window" 2>/dev/null)" = "$2" ]; then
      echo "$window"
      return 0
    fi
  done
  return 1
}

# The mapped windows of the process, one id a line.
x_visible_windows() {
  xdotool search --onlyvisible --pid "$1" 2>/dev/null | sort
}

# Waits up to $3 seconds (10 unless given) for a mapped window of the process that was not in
# the list $2 (as x_visible_windows gave it) and prints its id.
x_new_window() {
  local pid="$1" before="$2" deadline=$((SECONDS + ${3:-10})) now
  while [ "$SECONDS" -lt "$deadline" ]; do
    now="$(comm -13 <(echo "$before") <(x_visible_windows "$pid"))"
    if [ -n "$now" ]; then
      echo "$now" | head -1
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# Opens the tray icon's menu with a right click; prints the menu window's id. A click that
# comes too soon after a menu has closed can go unseen, so it is given a few tries.
x_open_tray_menu() {
  local pid="$1" icon="$2" before try
  for try in 1 2 3 4 5; do
    before="$(x_visible_windows "$pid")"
    xdotool mousemove --window "$icon" 4 4 click 3
    x_new_window "$pid" "$before" 3 && return 0
  done
  return 1
}

# A free TCP port on loopback for the program's store (the program is started without
# --port, so that its settings are saved as a user's are).
x_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("", 0)); print(s.getsockname()[1])'
}

# A settings store with the port and root folder given.
x_write_store() {
  local file="$1" port="$2" root="$3"
  local key='HKEY_LOCAL_MACHINE\SOFTWARE\Brannic\Tolvan Web Database Publisher'
  key+='\Tolvan Personal Web Server\Directories'
  printf 'REGEDIT4\r\n\r\n[%s]\r\n"WebPort"="%s"\r\n"WebPagesRoot"="%s"\r\n\r\n' \
    "$key" "$port" "$root" >"$file"
}
