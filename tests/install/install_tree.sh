#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR under /usr and checks the tree:
# exactly the files a user gets (no tests, no benchmarks), and programs that
# answer --help and --version.
# Usage: install_tree.sh BUILD_DIR VERSION PROGRAM...
set -euo pipefail
build=$1 version=$2
shift 2
programs=("$@")
source "$(dirname "$0")/common.sh"
dest=$work

DESTDIR="$dest" cmake --install "$build" --prefix /usr >/dev/null

expected=(
  usr/lib/systemd/user/mireldon.service
  usr/share/doc/orbeline/LICENSE
  usr/share/doc/orbeline/README.md
  usr/share/doc/orbeline/changelog.Debian.gz
  usr/share/doc/orbeline/copyright
  usr/share/orbeline/SPEECH.SPK
  usr/share/orbeline/SPEECH.TXT
  usr/libexec/mireldon-align
)
for p in "${programs[@]}"; do
  expected+=("usr/bin/$p" "usr/share/man/man1/$p.1.gz")
done
for d in "$(dirname "$0")"/../../docs/*.md; do
  expected+=("usr/share/doc/orbeline/docs/$(basename "$d")")
done
diff <(printf '%s\n' "${expected[@]}" | sort) <(cd "$dest" && find . -type f -o -type l | sed 's|^\./||' | sort) ||
  bad "the installed files are not the ones expected (< expected, > installed)"

for p in "${programs[@]}"; do
  bin="$dest/usr/bin/$p"
  [ -x "$bin" ] || { bad "$p is not installed as a program"; continue; }
  out=$("$bin" --help 2>&1) || bad "$p --help exits with $?"
  grep -q "$p" <<<"$out" || bad "$p --help does not name the program: $out"
  grep -qi "usage" <<<"$out" || bad "$p --help shows no usage: $out"
  out=$("$bin" --version 2>&1) || bad "$p --version exits with $?"
  [[ "$out" == *"$p"*"$version"* ]] || bad "$p --version says '$out', not $p $version"
done

unit="$dest/usr/lib/systemd/user/mireldon.service"
grep -qx 'ExecStart=/usr/bin/mireldon --foreground' "$unit" || bad "the unit does not start /usr/bin/mireldon --foreground"
grep -qx 'Restart=on-failure' "$unit" || bad "the unit does not restart on failure"
if command -v systemd-analyze >/dev/null; then
  # The unit as installed, with its program where this DESTDIR has it.
  sed "s|^ExecStart=/usr/bin/|ExecStart=$dest/usr/bin/|" "$unit" >"$dest/mireldon.service"
  out=$(systemd-analyze verify --man=no "$dest/mireldon.service" 2>&1) || bad "systemd-analyze verify: $out"
  [ -z "$out" ] || bad "systemd-analyze verify says: $out"
fi

# Debian's copyright file names the licence of LICENSE.
grep -q '^License: Expat' "$dest/usr/share/doc/orbeline/copyright" || bad "copyright has no Expat licence"
grep -q 'Copyright (c) .* The ORBELINE developers' "$dest/usr/share/doc/orbeline/LICENSE" || bad "LICENSE has no copyright line"
gzip -t "$dest/usr/share/doc/orbeline/changelog.Debian.gz" || bad "changelog.Debian.gz is not gzip"
exit $fail
