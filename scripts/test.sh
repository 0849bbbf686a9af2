#!/usr/bin/env bash
# Installs what is needed, builds the suite and runs every test.
#   scripts/test.sh          release build, all tests
#   scripts/test.sh --asan   AddressSanitizer + UndefinedBehaviorSanitizer build, unit tests
#   scripts/test.sh -L crypto   extra arguments go to ctest
# KV_WERROR=ON makes every compiler warning of the suite's code an error (CI).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
if [ "${1:-}" = "--asan" ]; then preset=asan; shift; fi
scripts/install-deps.sh
jobs=$(nproc)
cmake --preset "$preset" -DKV_WERROR="${KV_WERROR:-OFF}" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs" "$@"
