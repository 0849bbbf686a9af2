#!/usr/bin/env bash
# Compares the library's dynamic exports with the table's 82 entry names and
# the three names bound outside the table.
set -euo pipefail
lib="$1"; header="$2"
expected=$( { echo ukGetFunctionList; echo ukSettleAbandoned; echo ukCloseTokenNoWait;
              sed -n 's/^ *X(\([A-Za-z]*\), .*/RZ771_\1/p' "$header"; } | sort)
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
count=$(echo "$expected" | grep -c RZ771_)
if [ "$count" -ne 82 ]; then echo "expected 82 entry names in the header, found $count"; exit 1; fi
if [ "$expected" != "$actual" ]; then
  echo "export list differs:"; diff <(echo "$expected") <(echo "$actual") || true; exit 1
fi
echo "exports ok: $(echo "$actual" | wc -l) names"
