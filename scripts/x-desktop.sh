#!/usr/bin/env bash
# Runs a command on a private X display that looks like a small desktop: a
# window manager that draws title bars (openbox) and a tray host at the
# bottom right (trayer), both from Debian's packages. The screenshot scripts
# run their programs through it.
#
#   scripts/x-desktop.sh WIDTHxHEIGHT COMMAND [ARG...]
#
# Missing packages (xvfb, xauth, openbox, trayer, x11-utils, xdotool, the
# Chinese font, Qt's translations) are installed with apt-get first. With KV_SCREENSHOTS_NO_INSTALL=1
# (the CTest run) nothing is installed and a missing window manager or tray
# is left out; KV_DESKTOP_WM tells the command whether a window manager runs.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 WIDTHxHEIGHT COMMAND [ARG...]" >&2; exit 2; }
size="$1"
shift

pkgs=(xvfb xauth openbox trayer x11-utils xdotool fonts-wqy-microhei qt6-translations-l10n)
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
    # Until it has taken the screen (its check window is on the root).
    for _ in $(seq 100); do
      if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
        export KV_DESKTOP_WM=openbox   # the programs may rely on a window manager
        break
      fi
      sleep 0.05
    done
  fi
  if command -v trayer >/dev/null; then
    trayer --edge bottom --align right --widthtype request --height 24 --SetDockType true \
      --SetPartialStrut true --transparent false >/dev/null 2>&1 &
    tray=$!
    sleep 1
  fi
  rc=0
  "$@" || rc=$?
  [ -n "$tray" ] && kill "$tray" 2>/dev/null
  [ -n "$wm" ] && kill "$wm" 2>/dev/null
  exit $rc'
exec xvfb-run -a -s "-screen 0 ${size}x24" bash -c "$inner" x-desktop "$@"
