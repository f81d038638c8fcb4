#!/usr/bin/env bash
# The folders are layers: a file may include headers of its own folder and of
# the folders listed for it below, never of one above. A new top folder with
# sources must be given its row here. Usage: layering.sh [ROOT]
set -u
root="${1:-$(dirname "$0")/..}"
cd "$root" || exit 2

# folder: the folders it may include, bottom to top.
declare -A below=(
  [contract]=""
  [os]="contract"
  [platform]="contract"
  [platform/real]="contract os platform"
  [mireldon]="contract os"
  [core]="contract platform"
  [effects]="contract platform core"
  [player]="contract platform core effects"
  [editor]="contract platform core effects player"
  [files]="contract platform core effects player"
  [shell]="contract platform core effects player editor files"
  [app]="contract os platform platform/real core effects player editor files shell"
  [render_tool]="contract os platform platform/real core effects player editor files mireldon"
)
# Not layers: they may use any folder.
exempt="tests bench samples docs scripts build"

layer_of() {  # the layer a path lies in: platform/real before platform
  case "$1" in
    platform/real/*) echo platform/real ;;
    */*) echo "${1%%/*}" ;;
    *) echo "" ;;
  esac
}

status=0
while IFS= read -r file; do
  file="${file#./}"
  from=$(layer_of "$file")
  [ -z "$from" ] && continue
  case " $exempt " in *" ${from%%/*} "*) continue ;; esac
  if [ -z "${below[$from]+set}" ]; then
    echo "$file: folder '$from' has no place in the layers (add it to tests/layering.sh)"
    status=1
    continue
  fi
  while IFS= read -r header; do
    to=$(layer_of "$header")
    [ -z "$to" ] || [ "$to" = "$from" ] && continue
    [ -d "$to" ] || continue  # a library's own header, such as gtest/gtest.h
    case " ${below[$from]} " in
      *" $to "*) ;;
      *) echo "$file includes $header: '$to' is not below '$from'"; status=1 ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find . -path ./.git -prune -o -path './build*' -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print)

[ "$status" -eq 0 ] && echo "every include points down the layers"
exit "$status"
