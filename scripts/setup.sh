#!/usr/bin/env bash
# Installs the Debian packages that are missing, then configures and builds
# in build/: the targets given, or everything.
#   scripts/setup.sh [TARGET...]          what building and running need
#   scripts/setup.sh --tests [TARGET...]  that and what the tests need
set -euo pipefail
cd "$(dirname "$0")/.."

# Building and running: the compiler, CMake and the libraries' dev packages.
run_packages=(
  build-essential cmake pkg-config
  libncurses-dev libsndfile1-dev libvorbis-dev libogg-dev libsoxr-dev libsoundtouch-dev libpulse-dev
  libasound2-dev libebur128-dev libspeexdsp-dev
  libpocketsphinx-dev pocketsphinx-en-us libxxhash-dev  # the aligner of transcripts
)
# Only the tests: GoogleTest; clang with its sanitizer runtimes and the
# symbolizer (build-asan/, the fuzzers); tmux for the terminal tests; sox
# and espeak-ng for test sounds; a private PulseAudio server for the sound
# tests; man-db, mandoc and lintian for the man pages and the package.
test_packages=(
  libgtest-dev
  clang libclang-rt-dev llvm
  tmux sox espeak-ng
  pulseaudio pulseaudio-utils libasound2-plugins  # the last: ALSA devices on the private server
  man-db mandoc lintian
  librubberband-dev  # only bench/pitch, which measures it against SoundTouch
  fuse3 libfuse3-dev  # a file system that stops answering, for the player's tests
  libsonic-dev libfftw3-dev  # only bench/pitch: a stretcher measured for speech, and its spectra
)

tests=0
if [ "${1:-}" = "--tests" ]; then
  tests=1
  shift
fi
packages=("${run_packages[@]}")
((tests)) && packages+=("${test_packages[@]}")

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "Need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Without GoogleTest (./run on a fresh machine) the tests are left out of
# the build; ./test turns them on, and makes every warning an error. The prefix is the package's, so that a
# package made in build/ (cpack -G DEB) names the paths it installs.
testing=()
if ((tests)); then
  testing=(-DBUILD_TESTING=ON -DORBELINE_WERROR=ON)
elif ! installed libgtest-dev; then
  testing=(-DBUILD_TESTING=OFF)
fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr "${testing[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build build -j"$jobs" "${targets[@]}"
