#!/usr/bin/env bash
# check_tmpdirs.sh BUILD_DIR SOURCE_DIR: the cases that once depended on
# where TMPDIR lies, each run with a TMPDIR of 15, 32, 60 and 100 characters
# and, as root, with one below a folder other users cannot enter (a home of
# mode 0700): a simulated token's sockets for a 32-character serial number,
# and another user's sender (nobody) reaching the tool's notify socket.
set -euo pipefail
build="$1"
source="$2"
top="$(mktemp -d /tmp/kvT.XXXXXX)"  # 15 characters
trap 'rm -rf "$top"' EXIT
chmod 0755 "$top"
export KV_BUILD_DIR="$build" KV_SOURCE_DIR="$source" QT_QPA_PLATFORM=offscreen
export KVSOFT_CONFIRM_DIALOG="$build/no-confirm-window"

tmpdirs=("$top")
for n in 32 60 100; do
  d="$top/"
  while [ "${#d}" -lt "$n" ]; do d+=x; done
  mkdir "$d"
  tmpdirs+=("$d")
done
root=0
if [ "$(id -u)" = 0 ]; then
  root=1
  mkdir -m 0700 "$top/home"
  mkdir "$top/home/tmp"
  tmpdirs+=("$top/home/tmp")
fi

failed=0
for t in "${tmpdirs[@]}"; do
  for run in "test_skf SkfDevices.ThirtyTwoCharacterSerialAndLabelFillTheirFields" \
             "test_tool_ui PartsTest.ListenerServesOwnAndRootSendersOnly"; do
    set -- $run
    rc=0
    out="$(TMPDIR="$t" "$build/bin/$1" --gtest_filter="$2" --gtest_brief=1 2>&1)" || rc=$?
    # Not root: the other user's part of the notify test is skipped (77).
    if [ "$rc" = 0 ] || { [ "$rc" = 77 ] && [ "$root" = 0 ]; }; then continue; fi
    echo "$out" >&2
    echo "check_tmpdirs: $2 fails (exit $rc) with TMPDIR=$t (${#t} characters)" >&2
    failed=1
  done
done
exit "$failed"
