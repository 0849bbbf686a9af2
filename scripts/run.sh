#!/usr/bin/env bash
# The suite's main job as a demonstration: builds everything, starts a
# simulated token in a private folder, personalised through the device
# library as a token's maker hands it out, and shows its device information;
# then lists it through the SKF and PKCS #11 libraries with a real client
# (pkcs11-tool), keeps a data object on it and makes a signing pair whose
# signature OpenSSL checks with pkcs11-tool, shows a container, a key pair and
# a signature verified through the provider (kvcsp-host) and the common
# foundation (logs, settings, PIN cache).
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

echo "== PKCS #11 library with pkcs11-tool: a data object written, listed, read and deleted"
# The factory user PIN of the personalised token (docs/suite-settings.md).
p11=(pkcs11-tool --module "$PWD/build/default/lib/libTovren_Kalvio_P11.so" --login --pin 907142)
printf 'kvsuite demonstration data\n' > "$work/p11-data"
"${p11[@]}" --write-object "$work/p11-data" --type data --label DemoData
"${p11[@]}" -O
"${p11[@]}" --read-object --type data --label DemoData
"${p11[@]}" --delete-object --type data --label DemoData

echo "== PKCS #11 library with pkcs11-tool: a signing pair, a signature checked by OpenSSL"
# The CKA_ID "DEMO#1" (hex 44454d4f2331) asks for the container's signing pair.
"${p11[@]}" --keypairgen --key-type rsa:2048 --id 44454d4f2331 --label DEMO
printf 'pay 10 to the demo account' > "$work/p11-message"
"${p11[@]}" --sign -m SHA256-RSA-PKCS --id 44454d4f2331 -i "$work/p11-message" -o "$work/p11-signature"
"${p11[@]}" --read-object --type pubkey --id 44454d4f2331 -o "$work/p11-public.der"
openssl pkey -pubin -inform DER -in "$work/p11-public.der" -out "$work/p11-public.pem"
openssl dgst -sha256 -verify "$work/p11-public.pem" -signature "$work/p11-signature" "$work/p11-message"

echo "== provider through kvcsp-host: a container, a key pair, a signature verified"
# The provider's PIN dialogs are answered from a script here (the demo has no
# display); later calls hand the PIN over on standard input. The PIN is the
# personalised token's factory user PIN (docs/suite-settings.md).
(
export XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
pin=907142
export KVSOFT_CSP_DIALOG="$PWD/$bin/kvcsp-dialog-script" KV_DIALOG_SCRIPT="$work/dialogs"
printf 'ok %s\n' "$(printf '%s' "$pin" | od -An -tx1 | tr -d ' \n')" > "$KV_DIALOG_SCRIPT"
host="$bin/kvcsp-host"
printf 'pay 10 to the demo account' > "$work/message"
"$host" acquire DemoContainer --new
echo "$pin" | "$host" genkey DemoContainer signature --bits 2048 --pin-stdin
echo "$pin" | "$host" sign DemoContainer sha256 "$work/message" "$work/signature" --pin-stdin
"$host" verify DemoContainer sha256 "$work/message" "$work/signature"
"$host" export DemoContainer 2 public "$work/public.blob"
"$host" verify - sha256 "$work/message" "$work/signature" --pubkey "$work/public.blob"
"$host" containers
)

echo "== common foundation: logs, settings, PIN cache"
"$bin/kv-demo"
