#!/bin/sh
# The example client on a clip that espeak-ng speaks, with the test models:
# it finds the speech and prints the test model's transcript.
#   speech_client_test.sh CLIENT AUDERIN FIXTURES
set -eu
client=$1 auderin=$2 fixtures=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
espeak-ng -w "$work/clip.wav" "Hello, this clip was spoken by espeak."
"$client" "$auderin" "$fixtures/silero.bin" "$fixtures/whisper-small.bin" "$work/clip.wav" > "$work/out"
cat "$work/out"
grep -q '^  speech ' "$work/out"
grep -q '^transcript (language en):$' "$work/out"
grep -q ' Hello world$' "$work/out"
