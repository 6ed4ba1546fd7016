#!/bin/sh
# Test audio as raw 16 kHz mono signed 16-bit little-endian PCM: speech from
# espeak-ng, white noise and a 440 Hz tone from sox.
set -eu
out=$1
tmp="$out/speech.wav"
espeak-ng -v en -s 150 -w "$tmp" "The quick brown fox jumps over the lazy dog. Speech detection works on this sentence."
sox "$tmp" -r 16000 -c 1 -b 16 -e signed-integer -L -t raw "$out/speech.raw"
rm -f "$tmp"
sox -R -n -r 16000 -c 1 -b 16 -e signed-integer -L -t raw "$out/noise.raw" synth 3 whitenoise vol 0.3
sox -R -n -r 16000 -c 1 -b 16 -e signed-integer -L -t raw "$out/tone.raw" synth 3 sine 440 vol 0.5
