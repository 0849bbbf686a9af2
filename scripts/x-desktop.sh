#!/usr/bin/env bash
# Runs a command on a private X display that looks like a small desktop: a
# window manager that draws title bars (openbox), a tray host at the bottom
# right (trayer) unless --no-tray asks for a desktop without one (GNOME's
# default), and a session bus of its own (dbus-run-session) on which the
# accessibility bus starts when asked for, all from Debian's packages. The
# screenshot scripts run their programs through it.
#
#   scripts/x-desktop.sh [--no-tray] WIDTHxHEIGHT COMMAND [ARG...]
#
# Missing packages (xvfb, xauth, openbox, trayer, x11-utils, xdotool, dbus,
# the accessibility bus and its Python client, the Chinese font, Qt's
# translations) are installed with apt-get first. With
# KV_SCREENSHOTS_NO_INSTALL=1 (the CTest run) nothing is installed and a
# missing window manager, tray or bus is left out; KV_DESKTOP_WM tells the
# command whether a window manager runs, KV_DESKTOP_TRAY whether a tray was
# started (1) or left out on purpose (0).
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
      fonts-wqy-microhei qt6-translations-l10n)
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
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing" >&2; exit 2; }

# Inside the display: the window manager, then the tray (docked, so the
# window manager keeps windows off it), then the command.
inner='
  set -u
  wm=""; tray=""
  if command -v openbox >/dev/null; then
    openbox --sm-disable >/dev/null 2>&1 &
    wm=$!
    # Until it has taken the screen (its check window is on the root), or
    # has died; a minute at most, since a loaded machine starts it slowly.
    for _ in $(seq 1200); do
      if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
        export KV_DESKTOP_WM=openbox   # the programs may rely on a window manager
        break
      fi
      kill -0 "$wm" 2>/dev/null || break
      sleep 0.05
    done
  fi
  export KV_DESKTOP_TRAY=0
  if [ "$KV_TRAY_WANTED" = 1 ] && command -v trayer >/dev/null; then
    trayer --edge bottom --align right --widthtype request --height 24 --SetDockType true \
      --SetPartialStrut true --transparent false >/dev/null 2>&1 &
    tray=$!
    # Until its panel is on the screen (it takes the tray selection with it;
    # the programs wait for the selection itself).
    for _ in $(seq 1200); do
      xwininfo -root -tree 2>/dev/null | grep -q "\"panel\": (\"panel\" \"trayer\")" && break
      kill -0 "$tray" 2>/dev/null || break
      sleep 0.05
    done
    export KV_DESKTOP_TRAY=1
  fi
  rc=0
  "$@" || rc=$?
  [ -n "$tray" ] && kill "$tray" 2>/dev/null
  [ -n "$wm" ] && kill "$wm" 2>/dev/null
  exit $rc'
export KV_TRAY_WANTED="$tray_wanted"
# A session bus of the display's own, as a desktop session has.
session=()
command -v dbus-run-session >/dev/null && session=(dbus-run-session --)
exec xvfb-run -a -s "-screen 0 ${size}x24" "${session[@]}" bash -c "$inner" x-desktop "$@"
