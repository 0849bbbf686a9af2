#!/usr/bin/env bash
# Runs a command on a private X display that looks like a small desktop: a
# window manager that draws title bars (openbox), a tray host at the bottom
# right (trayer) unless --no-tray asks for a desktop without one (GNOME's
# default), and a session bus of its own (dbus-run-session) on which the
# accessibility bus starts when asked for, all from Debian's packages. The
# screenshot scripts and the desktop tests run their programs through it.
#
#   scripts/x-desktop.sh [--no-tray] WIDTHxHEIGHT COMMAND [ARG...]
#
# Missing packages (xvfb, xauth, openbox, trayer, x11-utils, xdotool, dbus,
# the accessibility bus and its Python client, the Chinese font, Qt's
# translations) are installed with apt-get first. With
# KV_SCREENSHOTS_NO_INSTALL=1 (the CTest run) nothing is installed and a
# missing window manager, tray or bus is left out; KV_DESKTOP_WM tells the
# command whether a window manager has the screen, KV_DESKTOP_TRAY whether a
# tray was started (1) or left out on purpose (0).
#
# The display is the run's own, however many runs start at once: the X
# server picks a free display number itself (-displayfd: it binds that
# display's sockets, which no other server can then take) and names it only
# once it accepts connections, under a cookie of the run. The window manager
# and the tray are waited for until they are on the screen or have ended,
# however long a loaded machine takes to start them (a line a minute says
# what is awaited). When the command ends, or the script is stopped by a
# signal, whatever the session started is ended and the server is ended and
# reaped before the script returns; a server whose script is killed
# outright gets SIGTERM from the kernel (parent-death signal).
# KV_DESKTOP_TIMEOUT=SECONDS ends it all after that long (status 124), before
# a test runner's own timeout would kill the whole tree.
set -euo pipefail
tray_wanted=1
if [ "${1:-}" = "--no-tray" ]; then
  tray_wanted=0
  shift
fi
[ $# -ge 2 ] || { echo "usage: $0 [--no-tray] WIDTHxHEIGHT COMMAND [ARG...]" >&2; exit 2; }
size="$1"
shift

pkgs=(xvfb xauth openbox trayer x11-utils xdotool dbus at-spi2-core python3-pyatspi
      fonts-wqy-microhei qt6-translations-l10n procps)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] && [ "${KV_SCREENSHOTS_NO_INSTALL:-0}" != 1 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "installing: ${missing[*]}" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}" >&2
fi
for c in Xvfb xauth mcookie setpriv setsid pgrep; do
  command -v "$c" >/dev/null || { echo "x-desktop: $c is missing" >&2; exit 2; }
done

# The run's folder: the cookie, the display's number as the server reports
# it, the logs of the server and the window manager.
work="$(mktemp -d "${TMPDIR:-/tmp}/kv-x-desktop.XXXXXX")"
server=""
session=""

# Whether a process of process group $1 still runs (a zombie, which init
# may be slow to reap, does not count).
group_runs() {
  local p s
  for p in $(pgrep -g "$1"); do
    s="$(cat "/proc/$p/stat" 2>/dev/null)" || continue
    s="${s##*) }"
    [ "${s%% *}" != Z ] && return 0
  done
  return 1
}
# Ends process $1 (or, with "group", its process group) with SIGTERM,
# SIGKILL after ten seconds, and reaps it.
stop() {
  local pid="$1" target="$1" runs=(kill -0 -- "$1")
  if [ "${2:-}" = group ]; then
    target="-$1"
    runs=(group_runs "$1")
  fi
  kill -TERM -- "$target" 2>/dev/null || true
  for _ in $(seq 100); do
    "${runs[@]}" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "$target" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
finish() {
  local rc=$?
  trap - EXIT HUP INT TERM
  set +e
  # What the session left running (the accessibility bus, a program the
  # command started), or all of it when a signal cut the command short.
  [ -n "$session" ] && stop "$session" group
  # The server last, and reaped: none outlives the script.
  [ -n "$server" ] && stop "$server"
  rm -rf "$work"
  exit "$rc"
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The server takes every cookie in its file, whatever display the entry
# names; the clients' entry, for the display the server picks, follows.
# -noreset: the server keeps its state when its last client leaves, as the
# probes below do before the window manager is in, rather than starting
# afresh under a window manager that is connecting.
cookie="$(mcookie)"
: >"$work/auth"
xauth -q -f "$work/auth" add :0 . "$cookie"
mkfifo "$work/display"
setpriv --pdeathsig TERM \
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset -auth "$work/auth" \
  3>"$work/display" </dev/null >"$work/server.log" 2>&1 &
server=$!
# Seconds left of KV_DESKTOP_TIMEOUT; 0 once they are spent (a slow start,
# the packages' checks on a loaded machine), never less.
left() {
  local l=$((KV_DESKTOP_TIMEOUT - SECONDS))
  echo $((l > 0 ? l : 0))
}
# The number, once the server accepts connections; nothing when it ended.
number=""
if [ -n "${KV_DESKTOP_TIMEOUT:-}" ]; then
  # (read -t 0 only looks whether input waits: no time left reads nothing.)
  t="$(left)"
  [ "$t" = 0 ] || read -r -t "$t" number <"$work/display" || true
else
  read -r number <"$work/display" || true
fi
if ! [[ "$number" =~ ^[0-9]+$ ]]; then
  if [ -n "${KV_DESKTOP_TIMEOUT:-}" ] && kill -0 "$server" 2>/dev/null; then
    echo "x-desktop: the run went past $KV_DESKTOP_TIMEOUT s while the X server started" >&2
    exit 124
  fi
  echo "x-desktop: the X server did not start:" >&2
  cat "$work/server.log" >&2
  exit 2
fi
xauth -q -f "$work/auth" add ":$number" . "$cookie"

# Inside the display: the window manager, then the tray (docked, so the
# window manager keeps windows off it), then the command.
inner='
  set -u
  wm=""; tray=""
  # Until the check holds, or the program pid has ended.
  until_up() {
    local pid="$1" note=$((SECONDS + 60))
    shift
    until "$@"; do
      kill -0 "$pid" 2>/dev/null || return 1
      if [ "$SECONDS" -ge "$note" ]; then
        echo "x-desktop: $1 not yet after $SECONDS s" >&2
        note=$((note + 60))
      fi
      sleep 0.05
    done
  }
  wm_has_screen() {  # its check window is on the root
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"
  }
  tray_shown() {  # its panel (it takes the tray selection with it)
    xwininfo -root -tree 2>/dev/null | grep -q "\"panel\": (\"panel\" \"trayer\")"
  }
  if command -v openbox >/dev/null; then
    openbox --sm-disable >"$KV_DESKTOP_RUN/openbox.log" 2>&1 &
    wm=$!
    if until_up "$wm" wm_has_screen; then
      export KV_DESKTOP_WM=openbox   # the programs may rely on a window manager
    else
      echo "x-desktop: openbox did not take the screen of $DISPLAY:" >&2
      cat "$KV_DESKTOP_RUN/openbox.log" >&2
    fi
  fi
  export KV_DESKTOP_TRAY=0
  if [ "$KV_TRAY_WANTED" = 1 ] && command -v trayer >/dev/null; then
    trayer --edge bottom --align right --widthtype request --height 24 --SetDockType true \
      --SetPartialStrut true --transparent false >/dev/null 2>&1 &
    tray=$!
    # The programs wait for the tray selection themselves.
    until_up "$tray" tray_shown || echo "x-desktop: trayer did not show its panel" >&2
    export KV_DESKTOP_TRAY=1
  fi
  unset KV_DESKTOP_RUN KV_TRAY_WANTED
  rc=0
  "$@" || rc=$?
  [ -n "$tray" ] && kill "$tray" 2>/dev/null
  [ -n "$wm" ] && kill "$wm" 2>/dev/null
  wait   # reaped here, not left to init
  exit $rc'
export DISPLAY=":$number" XAUTHORITY="$work/auth" KV_DESKTOP_RUN="$work"
export KV_TRAY_WANTED="$tray_wanted"
# A session bus of the display's own, as a desktop session has; the session
# is a process group of its own, so that all it starts can be ended.
bus=()
command -v dbus-run-session >/dev/null && bus=(dbus-run-session --)
setsid "${bus[@]}" bash -c "$inner" x-desktop "$@" <&0 &
session=$!
unset DISPLAY XAUTHORITY KV_DESKTOP_RUN KV_TRAY_WANTED

rc=0
if [ -n "${KV_DESKTOP_TIMEOUT:-}" ]; then
  setpriv --pdeathsig KILL sleep "$(left)" </dev/null >/dev/null 2>&1 &
  timer=$!
  ended=""
  wait -n -p ended "$session" "$timer" || rc=$?
  if [ "$ended" = "$timer" ]; then
    echo "x-desktop: the run went past ${KV_DESKTOP_TIMEOUT} s; it is ended" >&2
    rc=124
  else
    kill "$timer" 2>/dev/null || true
    wait "$timer" 2>/dev/null || true
  fi
else
  wait "$session" || rc=$?
fi
exit $rc
