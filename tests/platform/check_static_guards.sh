#!/bin/sh
# Lists the function-local statics with a dynamic initialiser ("guard
# variable for ...") of the suite's libraries given as arguments, and fails
# when one is not made at its library's load. A child made by fork while a
# thread of its parent was making such a static finds the static's guard
# taken for ever, and waits for ever at its own first use of it: a setup
# made at a caller's first use is made with platform/made_once.h instead.
#
# Made at the load (before any caller can fork), by a global's initialiser or
# the library's constructor, and so allowed:
allowed='
GetP11lib()::lib
(anonymous namespace)::Handles()::table
(anonymous namespace)::ThePath()::p
p11::log::(anonymous namespace)::TheDefaults()::d
'
if ! command -v nm >/dev/null 2>&1; then
    echo "SKIP: nm (binutils) is not installed"
    exit 77
fi
status=0
for lib in "$@"; do
    if [ ! -f "$lib" ]; then
        echo "missing: $lib"
        status=1
        continue
    fi
    nm -C "$lib" | sed -n 's/^[0-9a-f]* [A-Za-z] guard variable for //p' | sort -u >"${TMPDIR:-/tmp}/guards.$$"
    while IFS= read -r name; do
        if printf '%s\n' "$allowed" | grep -qxF -- "$name"; then
            echo "made at the load: $(basename "$lib"): $name"
        else
            echo "made at a first use: $(basename "$lib"): $name"
            status=1
        fi
    done <"${TMPDIR:-/tmp}/guards.$$"
    rm -f "${TMPDIR:-/tmp}/guards.$$"
done
exit $status
