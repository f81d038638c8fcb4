#!/usr/bin/env bash
# Makes samples/SPEECH.SPK, the standard recording: a few seconds of
# synthetic speech, as headerless unsigned 8-bit mono PCM at 8000 Hz (the
# player's own format for a file without a sound header). Needs espeak-ng
# and sox. The result is committed; run this only to make it again.
set -euo pipefail
cd "$(dirname "$0")"

text="This is the speech recording. Give its blocks pauses, speeds, repeats \
and echoes, and play it back."

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

espeak-ng -v en-us -s 165 -w "$work/voice.wav" "$text"
# Trim the silence at both ends, even out the level, and bring it to 8-bit
# at 8000 Hz with the highest quality resampling.
sox "$work/voice.wav" -t raw -r 8000 -c 1 -b 8 -e unsigned-integer SPEECH.SPK \
  silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse \
  norm -1 rate -v 8000 dither
printf '%s\n' "$text" > SPEECH.TXT  # its transcript, which the player aligns to it
echo "SPEECH.SPK: $(stat -c %s SPEECH.SPK) bytes, $(( $(stat -c %s SPEECH.SPK) / 80 )) hundredths of a second"
