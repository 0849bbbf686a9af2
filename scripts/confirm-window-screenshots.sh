#!/usr/bin/env bash
# Screenshots of the signing-confirmation window for docs/csp.md, in the
# three languages: a simulated token signs with confirmation through the
# device library (kv-confirm-sign) on the private X desktop of
# scripts/x-desktop.sh (its window manager draws the title bar); the window
# is the dialog helper's own (kvcsp-dialog-probe: kvcsp-dialog's body with
# a hook that grabs it from the screen). Per language:
#   confirm-countdown-<l>.png   counting down (the countdown scaled to 6 s)
#   confirm-timeout-<l>.png     nobody pressed a button: the time-out text
#   confirm-cancelled-<l>.png   refused on the token (its control command)
# A demonstration, not a CI test.
#
#   scripts/confirm-window-screenshots.sh [OUTDIR]     (default docs/screenshots)
#   KV_BUILD_DIR=build/default scripts/confirm-window-screenshots.sh
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mkdir -p "${1:-$here/docs/screenshots}" && cd "${1:-$here/docs/screenshots}" && pwd)"
build="$(cd "${KV_BUILD_DIR:-$here/build/default}" && pwd)"
for p in bin/kvtoken-sim bin/kv-confirm-sign bin/kvcsp-dialog-probe lib/libTovren_Kalvio_LIB.so; do
  [ -e "$build/$p" ] || { echo "build $p first ($build/$p)" >&2; exit 2; }
done

tmp="$(mktemp -d)"
sim=""
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -m 0700 "$tmp/run" "$tmp/logs" "$tmp/tokens"
export XDG_RUNTIME_DIR="$tmp/run" KVSOFT_LOG_DIR="$tmp/logs" KVSOFT_TOKEN_DIR="$tmp/tokens"
export KV_BUILD_DIR="$build" KVSOFT_PIN_MAPPING_SUFFIX="_confirmshots$$"
export KVSOFT_CONFIRM_DIALOG="$build/bin/kvcsp-dialog-probe"
unset QT_QPA_PLATFORM LC_MESSAGES LANGUAGE

serial=KVSHOTS01
"$build/bin/kvtoken-sim" create "$tmp/token.img" --serial "$serial" --personalised >/dev/null
"$build/bin/kvtoken-sim" serve "$tmp/token.img" --dir "$tmp/tokens" &
sim=$!
for _ in $(seq 100); do [ -S "$tmp/tokens/$serial.ctl" ] && break; sleep 0.05; done

# Runs inside the display: each language.
inner='
  set -eu
  sign() {   # LOCALE MESSAGE PREFIX [refuse]
    rec="$tmp/record"
    rm -f "$rec"
    LC_ALL="$1" KV_PROBE_SHOTS="$3" KV_PROBE_RECORD="$rec" "$build/bin/kv-confirm-sign" "$2" > "$tmp/out" &
    pid=$!
    if [ "${4:-}" = refuse ]; then
      for _ in $(seq 200); do [ -s "$rec" ] && break; sleep 0.05; done
      sleep 1
      "$build/bin/kvtoken-sim" ctl "$serial" refuse --dir "$tmp/tokens" >/dev/null
    fi
    wait $pid
    grep -q "^result 0x8000ff0" "$tmp/out" || { cat "$tmp/out" >&2; return 1; }
  }
  rc=0
  for l in en zh-CN zh-TW; do
    case $l in
      en) loc=C.UTF-8
          msg="<T><D><a>Payee: Example Trading Co.</a><b>Account: 6222 0000 1234 5678</b><c>Amount: CNY 1,280.00</c><d>Reference: INV-2026-0412</d></D></T>" ;;
      zh-CN) loc=zh_CN.UTF-8
          msg="<T><D><a>收款人：示例贸易有限公司</a><b>账号：6222 0000 1234 5678</b><c>金额：人民币 1,280.00 元</c><d>附言：INV-2026-0412</d></D></T>" ;;
      zh-TW) loc=zh_TW.UTF-8
          msg="<T><D><a>收款人：示例貿易有限公司</a><b>帳號：6222 0000 1234 5678</b><c>金額：人民幣 1,280.00 元</c><d>附言：INV-2026-0412</d></D></T>" ;;
    esac
    KVSOFT_WAIT_SCALE=0.1 sign "$loc" "$msg" "$out/confirm-%s-$l.png" || rc=1
    sign "$loc" "$msg" "$out/confirm-%s-$l.png" refuse || rc=1
  done
  exit $rc'
export tmp build out serial
"$here/scripts/x-desktop.sh" 1024x768 bash -c "$inner"
for l in en zh-CN zh-TW; do
  for s in countdown timeout cancelled; do
    f="$out/confirm-$s-$l.png"
    [ -s "$f" ] && echo "$f" || { echo "missing $f" >&2; exit 1; }
  done
done
