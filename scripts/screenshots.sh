#!/usr/bin/env bash
# Screenshots of the management tool for docs/tool.md: runs the screenshot
# program with a simulated token on a private X display with a window
# manager and a tray (scripts/x-desktop.sh, which installs what is missing),
# 1024 x 768 pixels so that every window (the PIN prompt's soft keyboard too)
# is whole.
#
#   scripts/screenshots.sh [OUTDIR]        (default docs/screenshots)
#   KV_BUILD_DIR=build/default scripts/screenshots.sh
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$here/docs/screenshots}"
build="${KV_BUILD_DIR:-$here/build/default}"
prog="$build/bin/kv-tool-screenshots"
[ -x "$prog" ] || { echo "build kv-tool-screenshots first ($prog)" >&2; exit 2; }
export KV_BUILD_DIR="$build"
# Private folders: the run leaves nothing in the user's own.
tmp="$(mktemp -d)"
# The run's shared log/PIN mapping goes with it too: in the runtime folder
# below, or root's in /run/kvsoft (docs/named-objects.md).
trap 'rm -rf "$tmp"; rm -f /run/kvsoft/kvsoft.*"_shots$$"' EXIT
mkdir -m 0700 "$tmp/run" "$tmp/config" "$tmp/logs" "$tmp/data"
export XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config" KVSOFT_LOG_DIR="$tmp/logs" XDG_DATA_HOME="$tmp/data"
export KVSOFT_PIN_MAPPING_SUFFIX="_shots$$" KVSOFT_WAIT_SCALE="1:8000" LANG=C.UTF-8
unset QT_QPA_PLATFORM
"$here/scripts/x-desktop.sh" 1024x768 "$prog" "$out"
