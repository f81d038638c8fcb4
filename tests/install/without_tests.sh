#!/usr/bin/env bash
# -DBUILD_TESTING=OFF configures without GoogleTest (it may as well be
# missing) and leaves out every test program.
# Usage: without_tests.sh SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/common.sh"
cmake -S "$1" -B "$work" -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/log" 2>&1 ||
  { cat "$work/log" >&2; exit 1; }
targets=$(cmake --build "$work" --target help)
grep -q '\borbeline\b' <<<"$targets" || bad "no orbeline target"
grep -q '\bmireldon\b' <<<"$targets" || bad "no mireldon target"
if grep -Eq '\btest_|fuzz_' <<<"$targets"; then bad "test programs are built: $(grep -E '\btest_|fuzz_' <<<"$targets")"; fi
exit $fail
