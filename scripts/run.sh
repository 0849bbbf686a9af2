#!/usr/bin/env bash
# Builds the suite and runs its main job as a demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/default/bin/kv-demo "$@"
