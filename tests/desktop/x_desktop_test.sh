#!/usr/bin/env bash
# The private desktop of scripts/x-desktop.sh, as the desktop tests rely on
# it: runs started at once each get a display of their own with the window
# manager on it, and the X server of a run is gone when its script returns,
# whether the command ended, the script was stopped by SIGTERM, or the run
# went past KV_DESKTOP_TIMEOUT, also when that time was spent before the
# server had started.
#
#   tests/desktop/x_desktop_test.sh scripts/x-desktop.sh
set -uo pipefail
script="$1"
export KV_SCREENSHOTS_NO_INSTALL=1
tmp="$(mktemp -d)"
fails=0
fail() {
  echo "FAIL: $*" >&2
  fails=$((fails + 1))
}

# The command on the display: notes its display, whether a window manager
# has the screen, and its cookie file (the server's -auth), marks the root
# window as its own, waits (ending early when the display goes), and ends
# well only if the mark is still its own.
probe='
  note="$1"
  echo "$DISPLAY ${KV_DESKTOP_WM:-none} $XAUTHORITY" >"$note.tmp" && mv "$note.tmp" "$note"
  xprop -root -f KV_RUN 8s -set KV_RUN "$note"
  for _ in $(seq "$2"); do
    sleep 1
    xprop -root KV_RUN >/dev/null 2>&1 || exit 3
  done
  [ "$(xprop -root KV_RUN)" = "KV_RUN(STRING) = \"$note\"" ]'

# The run's X server, by the cookie file it was started with; one still
# there is reported, then ended.
server_left() {
  local auth="$1" pids
  pids="$(pgrep -f -- "-auth $auth\$")" || return 1
  echo "$pids"
  kill $pids 2>/dev/null
  return 0
}

# Waits until the note of a run exists (the command runs), at most 120 s.
wait_note() {
  for _ in $(seq 1200); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# Each case starts its run(s) and says what must hold.
three_at_once() {
  local pids=() i rc
  for i in 1 2 3; do
    "$script" --no-tray 640x480 bash -c "$probe" probe "$tmp/at-once.$i" 3 &
    pids+=($!)
  done
  for i in 1 2 3; do
    rc=0
    wait "${pids[$((i - 1))]}" || rc=$?
    [ "$rc" = 0 ] || fail "run $i at once ended with $rc (its root mark not its own?)"
  done
  local displays=()
  for i in 1 2 3; do
    [ -s "$tmp/at-once.$i" ] || { fail "run $i at once never ran its command"; continue; }
    read -r display wm auth <"$tmp/at-once.$i"
    displays+=("$display")
    [ "$wm" = openbox ] || fail "run $i at once on $display: no window manager"
    left="$(server_left "$auth")" && fail "run $i at once: its server $left outlived the script"
  done
  [ "$(printf '%s\n' "${displays[@]}" | sort -u | wc -l)" = "${#displays[@]}" ] ||
    fail "runs at once shared a display: ${displays[*]}"
}

stopped_by_sigterm() {
  "$script" --no-tray 640x480 bash -c "$probe" probe "$tmp/term" 600 &
  local pid=$! rc=0
  wait_note "$tmp/term" || { fail "SIGTERM: the command never ran"; kill $pid; wait $pid; return; }
  kill -TERM $pid
  wait $pid || rc=$?
  [ "$rc" = 143 ] || fail "SIGTERM: the script ended with $rc"
  read -r _ _ auth <"$tmp/term"
  left="$(server_left "$auth")" && fail "SIGTERM: the server $left outlived the script"
}

past_the_deadline() {
  local rc=0
  KV_DESKTOP_TIMEOUT=15 "$script" --no-tray 640x480 bash -c "$probe" probe "$tmp/deadline" 60 ||
    rc=$?
  [ "$rc" = 124 ] || fail "KV_DESKTOP_TIMEOUT=15 and a command of 60 s: the script ended with $rc"
  if [ -s "$tmp/deadline" ]; then
    read -r _ _ auth <"$tmp/deadline"
    left="$(server_left "$auth")" && fail "deadline: the server $left outlived the script"
  fi
}

# The time is spent before the server has started (here a slow cookie, as
# on a loaded machine): the run ends as past its deadline, and no wait of
# the script is handed a time below zero.
spent_before_the_server() {
  local rc=0 shim="$tmp/slow-bin" real
  real="$(command -v mcookie)" || { fail "spent: mcookie is missing"; return; }
  mkdir -p "$shim"
  printf '#!/bin/sh\nsleep 3\nexec %s "$@"\n' "$real" >"$shim/mcookie"
  chmod +x "$shim/mcookie"
  PATH="$shim:$PATH" KV_DESKTOP_TIMEOUT=1 "$script" --no-tray 640x480 true 2>"$tmp/spent.err" ||
    rc=$?
  [ "$rc" = 124 ] || fail "KV_DESKTOP_TIMEOUT=1 spent before the server: the script ended with $rc"
  ! grep -i "invalid" "$tmp/spent.err" >&2 ||
    fail "KV_DESKTOP_TIMEOUT=1 spent before the server: a wait was refused its time"
}

for c in three_at_once stopped_by_sigterm past_the_deadline spent_before_the_server; do
  echo "== $c"
  "$c"
done
rm -rf "$tmp"
[ "$fails" = 0 ] && echo "all held"
exit $((fails != 0))
