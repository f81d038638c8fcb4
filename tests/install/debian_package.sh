#!/usr/bin/env bash
# Builds the Debian package from the build directory (into a temporary
# folder) and checks it: its fields, its contents, its library dependencies,
# stripped programs that run from the unpacked tree, and lintian without
# errors where lintian is installed.
# A build configured for another prefix than the package's is skipped (77).
# Usage: debian_package.sh BUILD_DIR VERSION CPACK PREFIX PROGRAM...
set -euo pipefail
build=$1 version=$2 cpack=$3 prefix=$4
shift 4
programs=("$@")
if [ "$prefix" != /usr ]; then
  echo "SKIP: the package installs in /usr, but this build was configured for $prefix" \
       "(its programs would look for their files there); configure with -DCMAKE_INSTALL_PREFIX=/usr"
  exit 77
fi
source "$(dirname "$0")/common.sh"

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb=$(echo "$work"/out/orbeline_*.deb)
[ -f "$deb" ] || { echo "FAIL: cpack made no orbeline_*.deb" >&2; ls "$work/out" >&2; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = orbeline ] || bad "Package is '$(field Package)'"
[[ "$(field Version)" == "$version-"* ]] || bad "Version '$(field Version)' is not $version-N"
[ "$(field Section)" = sound ] || bad "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || bad "no Maintainer"
[ -n "$(field Description)" ] || bad "no Description"
depends=$(field Depends)
for lib in libc6 libstdc++6 libncursesw6 libsndfile1 libsoxr0 libpulse0 libasound2; do
  grep -q "\b$lib\b" <<<"$depends" || bad "Depends lacks $lib: $depends"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./||')
for f in usr/share/orbeline/SPEECH.SPK usr/lib/systemd/user/mireldon.service \
         usr/share/doc/orbeline/copyright usr/share/doc/orbeline/changelog.Debian.gz; do
  grep -qx "$f" <<<"$contents" || bad "the package lacks $f"
done
for p in "${programs[@]}"; do
  grep -qx "usr/bin/$p" <<<"$contents" || bad "the package lacks usr/bin/$p"
  grep -qx "usr/share/man/man1/$p.1.gz" <<<"$contents" || bad "the package lacks the man page of $p"
done
if grep -Eq '^usr/(bin|lib)/.*(test|bench)|include/|\.a$' <<<"$contents"; then
  bad "the package holds tests, benchmarks or development files: $(grep -E '^usr/(bin|lib)/.*(test|bench)|include/|\.a$' <<<"$contents")"
fi

# Unpacked, as dpkg -i would put it, but under a temporary root.
dpkg-deb -x "$deb" "$work/root"
for p in "${programs[@]}"; do
  bin="$work/root/usr/bin/$p"
  if readelf -S "$bin" | grep -Eq '\.symtab|\.debug_info'; then bad "$p is not stripped"; fi
  "$bin" --help >/dev/null 2>&1 || bad "the packaged $p --help fails"
  [[ "$("$bin" --version 2>&1)" == *"$version"* ]] || bad "the packaged $p --version does not say $version"
done
grep -q '/usr/share/orbeline/SPEECH.SPK' <(zcat "$work/root/usr/share/man/man1/orbeline.1.gz") ||
  bad "orbeline.1 does not name the installed sample"
# The one path compiled in: a package from a tree configured for another
# prefix than /usr would name a sample that is not there.
grep -q '/usr/share/orbeline/SPEECH.SPK' <("$work/root/usr/bin/orbeline" --help) ||
  bad "orbeline --help does not name /usr/share/orbeline/SPEECH.SPK (configure with -DCMAKE_INSTALL_PREFIX=/usr)"

if command -v lintian >/dev/null; then
  # Root is how CI runs; lintian's own notice about it is not about the package.
  lintian --allow-root "$deb" >"$work/lintian.log" 2>&1 || true
  if grep -q '^E:' "$work/lintian.log"; then bad "lintian errors:"; grep '^E:' "$work/lintian.log" >&2; fi
  cat "$work/lintian.log"
else
  echo "lintian is not installed: its checks are left out"
fi
exit $fail
