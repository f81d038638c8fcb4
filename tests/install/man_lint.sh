#!/usr/bin/env bash
# The installed man pages render without a warning from groff (man --warnings)
# and pass mandoc's lint, where mandoc is installed.
# Usage: man_lint.sh BUILD_DIR PROGRAM...
set -euo pipefail
build=$1
shift
source "$(dirname "$0")/common.sh"
dest=$work
DESTDIR="$dest" cmake --install "$build" --prefix /usr >/dev/null
for p in "$@"; do
  page="$dest/usr/share/man/man1/$p.1.gz"
  [ -f "$page" ] || { echo "FAIL: no man page for $p" >&2; fail=1; continue; }
  # 80 columns in UTF-8, as a user reads it; groff's warnings go to stderr.
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || true
  [ -z "$warnings" ] || { echo "FAIL: man --warnings on $p.1:" >&2; echo "$warnings" >&2; fail=1; }
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES; do
    grep -qx "$section" <<<"$text" || { echo "FAIL: $p.1 has no $section section" >&2; fail=1; }
  done
  if command -v mandoc >/dev/null; then
    if ! out=$(mandoc -T lint "$page" 2>&1) || [ -n "$out" ]; then
      echo "FAIL: mandoc -T lint on $p.1:" >&2; echo "$out" >&2; fail=1
    fi
  else
    echo "mandoc is not installed: its lint is left out"
  fi
done
exit $fail
