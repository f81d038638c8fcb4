#!/usr/bin/env bash
# Every GoogleTest program registers through orbeline_gtest (tests/CMakeLists.txt):
# called directly, gtest_discover_tests gives Timing suites no label, and a
# list of LABELS there is split into separate properties, so tests meant to
# be left out of the sanitizer run would run in it.
# Usage: registered_through_orbeline_gtest.sh SOURCE_DIR
set -euo pipefail
cd "$1"
direct=$(grep -rln --include=CMakeLists.txt 'gtest_discover_tests' tests | grep -vx 'tests/CMakeLists.txt' || true)
if [ -n "$direct" ]; then
  echo "FAIL: these call gtest_discover_tests instead of orbeline_gtest:" >&2
  echo "$direct" >&2
  exit 1
fi
