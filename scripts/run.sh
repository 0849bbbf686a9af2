#!/usr/bin/env bash
# The suite's main job as a demonstration: builds everything, starts a
# simulated token in a private folder, personalised through the device
# library as a token's maker hands it out, and shows its device information;
# then lists it through the SKF and PKCS #11 libraries with a real client
# (pkcs11-tool) and shows the common foundation (logs, settings, PIN cache).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
bin=build/default/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/kvsuite-demo.XXXXXX")
export KVSOFT_TOKEN_DIR="$work/tokens"
mkdir -p "$KVSOFT_TOKEN_DIR"
serial=KVDEMO0001
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    "$bin/kvtoken-sim" ctl "$serial" quit >/dev/null 2>&1 || kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== simulated token $serial in $KVSOFT_TOKEN_DIR"
"$bin/kvtoken-sim" create "$work/token.img" --serial "$serial" --personalised
"$bin/kvtoken-sim" serve "$work/token.img" &
sim_pid=$!
for _ in $(seq 100); do
  [ -e "$KVSOFT_TOKEN_DIR/$serial.dev" ] && break
  sleep 0.05
done

echo "== device library: list, open, device information"
"$bin/kv-devdemo"

echo "== PKCS #11 library through the SKF library: pkcs11-tool -I -L -M"
pkcs11-tool --module "$PWD/build/default/lib/libTovren_Kalvio_P11.so" -I -L -M

echo "== common foundation: logs, settings, PIN cache"
"$bin/kv-demo"
