#!/usr/bin/env bash
# Builds the fuzz targets (Clang, `fuzz` preset) and runs them.
#   scripts/fuzz.sh TARGET [SECONDS]   fuzz one target (fuzz_TARGET or TARGET), default 60 s
#   scripts/fuzz.sh --ci [SECONDS]     replay every seed corpus, then fuzz each target
#                                      SECONDS (default 10); what CI runs
#   scripts/fuzz.sh --list             the targets
#   scripts/fuzz.sh --install          installs Clang and libFuzzer when missing (Debian
#                                      12: clang, libclang-rt-14-dev); fails when it cannot
# New inputs go to build/fuzz/work/TARGET/corpus, findings to
# build/fuzz/work/TARGET/findings; the seeds in tests/fuzz/corpus are only
# read. KV_FUZZ_NO_BUILD=1 skips the build, KV_FUZZ_JOBS sets how many
# targets run at once in --ci (default: the processors, at most 4).
# Exit status: 0 without findings, 1 with a finding, 2 on a usage or build error.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD/tests/fuzz
bin=$PWD/build/fuzz/bin
work=$PWD/build/fuzz/work

usage() { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
[ $# -ge 1 ] || usage

build() {
  [ "${KV_FUZZ_NO_BUILD:-0}" = 1 ] && return 0
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "${KV_FUZZ_BUILD_JOBS:-$(nproc)}"
}

targets() {
  local f
  for f in "$bin"/fuzz_*; do [ -x "$f" ] && basename "$f" | sed 's/^fuzz_//'; done
}

# run_one NAME SECONDS LOG: fuzzes one target; prints its summary line.
run_one() {
  local name=$1 secs=$2 log=$3
  local seeds=$src/corpus/$name dict=$src/dict/$name.dict
  mkdir -p "$work/$name/corpus" "$work/$name/findings"
  local args=(-max_total_time="$secs" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$work/$name/findings/")
  [ -f "$dict" ] && args+=(-dict="$dict")
  local dirs=("$work/$name/corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  if "$bin/fuzz_$name" "${args[@]}" "${dirs[@]}" >"$log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz_$name: ${runs:-?} executions in ${secs} s, no finding"
    return 0
  fi
  local repro
  repro=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
  echo "fuzz_$name: FINDING, reproducer ${repro:-(none written; see $log)}"
  grep -E 'ERROR|invariant broken|SUMMARY' "$log" | head -5 | sed 's/^/    /'
  return 1
}

# replay NAME LOG: runs every seed once.
replay() {
  local name=$1 log=$2
  local seeds=$src/corpus/$name
  if [ ! -d "$seeds" ]; then
    echo "fuzz_$name: no seed folder tests/fuzz/corpus/$name"
    return 1
  fi
  if "$bin/fuzz_$name" -runs=0 -timeout=20 -rss_limit_mb=2048 \
       -artifact_prefix="$work/$name/findings/" "$seeds" >"$log" 2>&1; then
    echo "fuzz_$name: $(find "$seeds" -type f | wc -l) seeds replayed"
    return 0
  fi
  local repro
  repro=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
  echo "fuzz_$name: FINDING in the seeds, input ${repro:-(see $log)}"
  grep -E 'ERROR|invariant broken|SUMMARY|Running:' "$log" | tail -5 | sed 's/^/    /'
  return 1
}

# True when Clang links a libFuzzer program here.
have_libfuzzer() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local t
  t=$(mktemp -d "${TMPDIR:-/tmp}/kvfuzzcheck.XXXXXX")
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$t/t.cpp"
  local ok=1
  clang++ -fsanitize=fuzzer,address,undefined "$t/t.cpp" -o "$t/t" >/dev/null 2>&1 && ok=0
  rm -rf "$t"
  return $ok
}

case "$1" in
  --install)
    have_libfuzzer && exit 0
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    echo "installing: clang libclang-rt-14-dev"
    { $SUDO apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
        clang libclang-rt-14-dev; } >/dev/null 2>&1 || true
    have_libfuzzer
    ;;
  --list)
    KV_FUZZ_NO_BUILD=1
    targets
    ;;
  --ci)
    secs=${2:-10}
    build || exit 2
    mapfile -t names < <(targets)
    [ ${#names[@]} -gt 0 ] || { echo "no fuzz targets built"; exit 2; }
    jobs=${KV_FUZZ_JOBS:-$(nproc)}
    [ "$jobs" -gt 4 ] && [ -z "${KV_FUZZ_JOBS:-}" ] && jobs=4
    mkdir -p "$work/logs"
    failed=0
    echo "== replaying the seed corpora"
    for n in "${names[@]}"; do
      mkdir -p "$work/$n/findings"
      replay "$n" "$work/logs/$n.replay.log" || failed=1
    done
    echo "== fuzzing each target for $secs s ($jobs at a time)"
    pids=()
    for n in "${names[@]}"; do
      ( run_one "$n" "$secs" "$work/logs/$n.log" >"$work/logs/$n.summary" ) &
      pids+=($!)
      while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    done
    wait || true
    for n in "${names[@]}"; do
      cat "$work/logs/$n.summary"
      grep -q FINDING "$work/logs/$n.summary" && failed=1
    done
    exit $failed
    ;;
  -*)
    usage
    ;;
  *)
    name=${1#fuzz_}
    secs=${2:-60}
    build || exit 2
    [ -x "$bin/fuzz_$name" ] || { echo "no target fuzz_$name; targets: $(targets | tr '\n' ' ')"; exit 2; }
    mkdir -p "$work/logs"
    echo "fuzzing fuzz_$name for $secs s (log: $work/logs/$name.log)"
    run_one "$name" "$secs" "$work/logs/$name.log"
    ;;
esac
