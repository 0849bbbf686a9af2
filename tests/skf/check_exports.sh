#!/bin/sh
# The SKF library exports exactly the names of the export list and of the
# suite's own list, no more.
# usage: check_exports.sh LIBRARY skf_functions.h skf_suite.h
set -e
lib=$1
list=$2
suite=$3
public=$(sed -n 's/^SKF_FN([0-9]*, *\([A-Za-z_0-9]*\),.*/\1/p' "$list")
own=$(sed -n 's/^SKF_SUITE_FN(\([A-Za-z_0-9]*\),.*/\1/p' "$suite")
want=$(printf '%s\n%s\n' "$public" "$own" | grep . | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort)
count=$(printf '%s\n' "$public" | grep -c .)
if [ "$want" != "$have" ]; then
  echo "exported names differ from the export lists:"
  printf '%s\n' "$want" > /tmp/skf_want.$$; printf '%s\n' "$have" > /tmp/skf_have.$$
  diff /tmp/skf_want.$$ /tmp/skf_have.$$ || true
  rm -f /tmp/skf_want.$$ /tmp/skf_have.$$
  exit 1
fi
if [ "$count" -ne 94 ]; then echo "expected 94 names in the export list, found $count"; exit 1; fi
echo "94 names exported, and the suite's own: $own"
