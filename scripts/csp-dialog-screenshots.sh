#!/usr/bin/env bash
# Screenshots of the provider's dialogs (kvcsp-dialog) in the three
# languages for docs/csp.md: runs the screenshot program on a private X
# display with a window manager and a tray (scripts/x-desktop.sh, which
# installs what is missing). A demonstration, not a CI test.
#
#   scripts/csp-dialog-screenshots.sh [OUTDIR]     (default docs/screenshots)
#   KV_BUILD_DIR=build/default scripts/csp-dialog-screenshots.sh
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$here/docs/screenshots}"
build="${KV_BUILD_DIR:-$here/build/default}"
prog="$build/bin/kvcsp-dialog-screenshots"
[ -x "$prog" ] || { echo "build kvcsp-dialog-screenshots first ($prog)" >&2; exit 2; }
mkdir -p "$out"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -m 0700 "$tmp/run"
export XDG_RUNTIME_DIR="$tmp/run" LANG=C.UTF-8
unset QT_QPA_PLATFORM
"$here/scripts/x-desktop.sh" 1024x768 "$prog" "$out"
