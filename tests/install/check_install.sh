#!/usr/bin/env bash
# check_install.sh BUILD_DIR CMAKE: stages `cmake --install` twice (the
# default prefix, and a prefix with a blank) and checks what lands where.
# Run through kv-test-private-run (tests/support/private_run.h), so that as
# root it never works in the machine's /run/kvsoft.
set -euo pipefail
build="$1"
cmake="$2"
# The work folder holds sockets (the token's, the tool's) some 25 bytes below
# it, and a socket path has at most 107: a TMPDIR too long for them is passed
# over for /tmp, as by the test programs (tests/support/temp_folder.cpp).
base="${TMPDIR:-/tmp}"
if [ "${#base}" -gt 54 ] || [ ! -d "$base" ]; then base=/tmp; fi
work="$(mktemp -d "$base/kv-install.XXXXXX")"
sim=""
cleanup() {
  if [ -n "$sim" ]; then
    kill "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
  fi
  rm -rf "$work"
  # root's own named objects live in /run/kvsoft whatever XDG_RUNTIME_DIR says
  # (as root the test runs with a /run/kvsoft of its own, kv-test-private-run):
  # the tool's mapping carries this run's suffix and goes with it.
  rm -f /run/kvsoft/kvsoft.?.*"_install$$" 2>/dev/null || true
}
trap cleanup EXIT
fail() { echo "install_staging: $*" >&2; exit 1; }

stage="$work/stage"
# Always staged: nothing of this test reaches the machine's own folders.
DESTDIR="$stage" "$cmake" --install "$build" --prefix /opt/KALVIO/UKey > "$work/install.log"
top="$stage/opt/KALVIO/UKey"

# Every file, and nothing that others may change. The programs are those the
# documents tell a user to run (README, docs/real-tokens.md, docs/service.md).
for f in Kalvio_DIzoRido Tovren_Brenvo_SRV kvtoken-sim kvcsp-host kvcsp-dialog kv-devdemo; do
  [ -f "$top/$f" ] && [ -x "$top/$f" ] || fail "program $top/$f missing"
done
for f in libTovren_Kalvio_LIB.so libTovren_Kalvio_RIRUV.so libTovren_Kalvio_P11.so libTovren_Kalvio_CSP.so; do
  [ -f "$top/$f" ] || fail "library $top/$f missing"
done
for f in etc/udev/rules.d/70-kvtoken.rules usr/lib/tmpfiles.d/kvsoft.conf \
         etc/systemd/system/Tovren_Brenvo_SRV.service usr/share/p11-kit/modules/kvtoken.module; do
  [ -f "$stage/$f" ] || fail "$f missing"
  [ "$(stat -c %a "$stage/$f")" = 644 ] || fail "$f is $(stat -c %a "$stage/$f"), not 644"
done
while IFS= read -r f; do
  fail "$f may be written by group or others"
done < <(find "$stage" -type f -perm /022)
cmp -s "$stage/etc/udev/rules.d/70-kvtoken.rules" "$(dirname "$0")/../../packaging/udev/70-kvtoken.rules" \
  || fail "the udev rule differs from packaging/udev"
grep -qx 'ExecStart="/opt/KALVIO/UKey/Tovren_Brenvo_SRV"' "$stage/etc/systemd/system/Tovren_Brenvo_SRV.service" \
  || fail "the unit does not start the installed service"
# The p11-kit module file names the installed PKCS #11 library.
module="$stage/usr/share/p11-kit/modules/kvtoken.module"
[ "$(grep -c '^module:' "$module")" = 1 ] || fail "the p11-kit module file names no single module"
grep -qx 'module: /opt/KALVIO/UKey/libTovren_Kalvio_P11.so' "$module" \
  || fail "the p11-kit module file does not name the installed library"
# Nothing of the build's tests, demos or stand-ins.
extra=$(find "$stage" -type f | grep -E 'test_|fuzz_|fake|screenshots|probe|script' || true)
[ -z "$extra" ] || fail "not for installing: $extra"

# Another prefix (with a blank): the unit follows it, quoted.
DESTDIR="$work/stage2" "$cmake" --install "$build" --prefix "/srv/kv suite" > /dev/null
grep -qx 'ExecStart="/srv/kv suite/Tovren_Brenvo_SRV"' "$work/stage2/etc/systemd/system/Tovren_Brenvo_SRV.service" \
  || fail "the unit does not follow the prefix"
[ "$(grep -c "RUN+=\"'/srv/kv suite/Tovren_Brenvo_SRV' --make-locks\"" "$work/stage2/etc/udev/rules.d/70-kvtoken.rules")" = 2 ] \
  || fail "the udev rule does not follow the prefix"
[ -x "$work/stage2/srv/kv suite/kvcsp-dialog" ] || fail "the second prefix lacks the dialog helper"
grep -qx 'module: /srv/kv suite/libTovren_Kalvio_P11.so' "$work/stage2/usr/share/p11-kit/modules/kvtoken.module" \
  || fail "the p11-kit module file does not follow the prefix"

# The installed programs from their folder, without LD_LIBRARY_PATH: a token
# personalised through the installed device library, served, and its
# containers listed through the installed provider and SKF library.
unset LD_LIBRARY_PATH
mkdir -m 0700 "$work/run" "$work/tokens" "$work/logs"
# The run's named objects live in its runtime folder (root's in /run/kvsoft)
# and go with $work at the end.
export XDG_RUNTIME_DIR="$work/run" KVSOFT_TOKEN_DIR="$work/tokens" KVSOFT_LOG_DIR="$work/logs"
export KVSOFT_PIN_MAPPING_SUFFIX="_install$$" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
"$top/kvtoken-sim" --help | grep -q "kvtoken-sim create" || fail "kvtoken-sim --help"
"$top/kvtoken-sim" create "$work/token.img" --serial KVINST01 --personalised > /dev/null \
  || fail "the installed kvtoken-sim cannot personalise (device library beside it?)"
"$top/kvtoken-sim" serve "$work/token.img" --dir "$work/tokens" &
sim=$!
# Waits for the token (a cap only a hung simulator reaches); a simulator that
# ended stops the wait.
for _ in $(seq 1200); do
  [ -e "$work/tokens/KVINST01.dev" ] && break
  kill -0 "$sim" 2> /dev/null || break
  sleep 0.05
done
[ -e "$work/tokens/KVINST01.dev" ] || fail "the installed kvtoken-sim does not serve"
"$top/kvcsp-host" params > "$work/params" 2>&1 || { cat "$work/params" >&2; fail "kvcsp-host params"; }
grep -q "^token 1 serial KVINST01" "$work/params" || { cat "$work/params" >&2; fail "the token is not seen through the installed provider"; }
"$top/kv-devdemo" > "$work/devdemo" 2>&1 && grep -q "^serial number: KVINST01" "$work/devdemo" \
  || { cat "$work/devdemo" >&2; fail "the installed kv-devdemo does not read the token"; }
# The same where the loader cannot expand the program's run path ($ORIGIN needs
# a readable /proc/self/exe; some sandboxes have none): the programs find
# their libraries by their own folder. Tried where a private mount is allowed,
# and not in a sanitizer build (its run-time needs /proc).
needed=$(readelf -d "$top/kv-devdemo" 2>/dev/null || true)
if unshare -m true 2>/dev/null && [[ "$needed" != *libasan* ]]; then
  unshare -m sh -c 'mount -t tmpfs none /proc && exec "$0"' "$top/kv-devdemo" > "$work/devdemo" 2>&1 \
    && grep -q "^serial number: KVINST01" "$work/devdemo" \
    || { cat "$work/devdemo" >&2; fail "the installed kv-devdemo does not find its library without /proc"; }
fi
"$top/Tovren_Brenvo_SRV" --help > "$work/srv" && grep -q -- "-i" "$work/srv" || fail "Tovren_Brenvo_SRV --help"
"$top/Kalvio_DIzoRido" --help > "$work/usage" && grep -q "^usage: Kalvio_DIzoRido" "$work/usage" \
  || fail "Kalvio_DIzoRido --help"
"$top/Kalvio_DIzoRido" /create > "$work/tool" && grep -q "create log shm" "$work/tool" \
  || fail "the installed tool does not start"
echo "install_staging: ok"
