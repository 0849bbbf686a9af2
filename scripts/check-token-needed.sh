#!/usr/bin/env bash
# Shows that the tests cannot pass without the simulated token: runs the
# built suite with the simulator (kvtoken-sim) replaced by a program that
# only exits 1 ($KVTOKEN_SIM, tests/support/sim_process.h). Every test that
# needs the token (label "token") must fail; every other test must pass; no
# test and no test case may be skipped (run it as root with every dependency
# installed: some cases skip, naming why, for an ordinary user).
#   scripts/check-token-needed.sh [preset]     (default: default; built first)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
build=build/$preset
jobs=$(nproc)
cmake --build --preset "$preset" -j "$jobs" >/dev/null

stand_in=$(mktemp -d)
trap 'rm -rf "$stand_in"' EXIT
printf '#!/bin/sh\nexit 1\n' >"$stand_in/kvtoken-sim"
chmod 755 "$stand_in/kvtoken-sim"

status=0
# run EXPECTED CTEST-ARGUMENTS...: runs the tests chosen and checks each
# result. The ready-made image's maker runs on its own: as the fixture's
# set-up in the same run its failure would keep the others from running.
run() {
  local expected=$1 out
  shift
  local choice="$*"
  out=$(KVTOKEN_SIM="$stand_in/kvtoken-sim" ctest --test-dir "$build" -j "$jobs" \
          --fixture-exclude-setup personalised_token "$@" 2>&1 || true)
  local results
  results=$(grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' <<<"$out" || true)
  if [ -z "$results" ]; then
    echo "no test ran ($choice):"
    echo "$out"
    status=1
    return
  fi
  local name result
  while read -r line; do
    name=$(sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .*$/\1/' <<<"$line")
    case $line in
      *"***Skipped"*) result=skipped ;;
      *"Not Run"*) result="not run" ;;
      *" Passed "*) result=passed ;;
      *) result=failed ;;
    esac
    if [ "$result" != "$expected" ]; then
      echo "$name: $result (expected: $expected)"
      status=1
    fi
  done <<<"$results"
  local skipped
  skipped=$(grep -E '^\[  SKIPPED \]|: Skipped$' "$build/Testing/Temporary/LastTest.log" || true)
  if [ -n "$skipped" ]; then
    echo "skipped test cases ($choice):"
    echo "$skipped"
    status=1
  fi
  echo "$(wc -l <<<"$results") tests ($choice): each $expected? $([ $status = 0 ] && echo yes || echo no)"
}
run failed -R '^personalised_token_image$'
run failed -L token -E '^personalised_token_image$'
run passed -LE token
exit $status
