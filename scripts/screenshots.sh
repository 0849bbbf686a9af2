#!/usr/bin/env bash
# Screenshots of the management tool (docs/tool.md) and of the provider's
# dialog helper (docs/csp.md), in the three languages: the desktop tests
# (test_desktop) run on a private X display of 1024 x 768 pixels with a
# window manager and a tray (scripts/x-desktop.sh, which installs what is
# missing) and save the screen on their way. Every window stands where the
# tool, the helper and the window manager put it; nothing is moved for the
# pictures. The signing-confirmation window has its own script
# (scripts/confirm-window-screenshots.sh).
#
#   scripts/screenshots.sh [OUTDIR]        (default docs/screenshots)
#   KV_BUILD_DIR=build/default scripts/screenshots.sh
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mkdir -p "${1:-$here/docs/screenshots}" && cd "${1:-$here/docs/screenshots}" && pwd)"
build="$(cd "${KV_BUILD_DIR:-$here/build/default}" && pwd)"
prog="$build/bin/test_desktop"
[ -x "$prog" ] || { echo "build test_desktop first ($prog)" >&2; exit 2; }
export KV_BUILD_DIR="$build" KV_SOURCE_DIR="$here" KV_SHOTS_DIR="$out"
unset QT_QPA_PLATFORM
"$here/scripts/x-desktop.sh" 1024x768 "$prog" --gtest_brief=1 --gtest_filter=-ToolWithoutTray.*
