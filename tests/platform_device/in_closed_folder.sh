#!/usr/bin/env bash
# Runs a command with its temporary folder (TMPDIR) inside a folder of mode
# 0700, as $HOME/tmp in a home that no other user may enter: what a test
# hands to another user must then lie elsewhere. The folder goes afterwards.
#
#   tests/platform_device/in_closed_folder.sh COMMAND [ARG...]
set -u
closed="$(mktemp -d "${TMPDIR:-/tmp}/kvhome.XXXXXX")" || exit 2
chmod 0700 "$closed" && mkdir "$closed/tmp" || { rm -rf "$closed"; exit 2; }
rc=0
TMPDIR="$closed/tmp" "$@" || rc=$?
rm -rf "$closed"
exit "$rc"
