#!/usr/bin/env bash
# The layering check must fail on a tree with one upward include, and on a
# top folder that has no place in the layers.
set -u
check="$(dirname "$0")/layering.sh"
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
fails() {  # name, then the file to plant and its include
  local d="$tmp/$1"; mkdir -p "$d/$(dirname "$2")" "$d/$(dirname "$3")"
  echo "#include \"$3\"" > "$d/$2"
  if "$check" "$d" >/dev/null; then echo "not caught: $2 including $3"; return 1; fi
}
ok=0
fails up core/x.cpp shell/shell.h || ok=1
fails real platform/x.cpp platform/real/terminal.h || ok=1
fails sideways files/x.cpp editor/editor.h || ok=1
fails os os/x.cpp platform/real/terminal.h || ok=1
fails unknown newfolder/x.cpp core/program.h || ok=1
mkdir -p "$tmp/down/core" "$tmp/down/shell"; echo '#include "core/program.h"' > "$tmp/down/shell/x.cpp"
"$check" "$tmp/down" >/dev/null || { echo "a downward include was refused"; ok=1; }
[ $ok -eq 0 ] && echo "the layering check catches upward includes"
exit $ok
