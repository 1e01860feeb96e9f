#!/usr/bin/env bash
# Counts the instructions of the FLAC decoding stage under callgrind and prints
# them per second of audio, for a 60 s stereo 16-bit 44.1 kHz FLAC file of two
# tones and pink noise (compressed to about half, as music often is):
#   FA  plain libFLAC decode loop from memory with a sample table
#   FB  TFlacDecodeStream + TPcmVolumeSeekStream at a steady volume
# and the ratio FB/FA (goal: <= 1.15).
#
#   bench/flac_callgrind.sh BUILD_DIR
#
# Builds nothing: BUILD_DIR must hold bin/pipeline_bench. Needs valgrind, sox
# and flac.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR}
bench=$(cd "$build" && pwd)/bin/pipeline_bench
[ -x "$bench" ] || { echo "no $bench: build the tree first" >&2; exit 1; }
for tool in valgrind sox flac; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup installs it)" >&2; exit 1; }
done

seconds=60
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count() {  # mode file -> instructions inside zp_bench_run
  local out="$work/callgrind.out"
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect=zp_bench_run \
    "$bench" "$1" "$2" >/dev/null 2>"$work/valgrind.log"
  awk '/^summary:/ { print $2 }' "$out"
}

format="-r 44100 -c 2 -b 16"
sox -R -n $format "$work/tones.wav" synth "$seconds" sine 440 sine 660 gain -6
sox -R -n $format "$work/noise.wav" synth "$seconds" pinknoise gain -8
sox -R -m "$work/tones.wav" "$work/noise.wav" "$work/in.wav"
file="$work/stereo.flac"
flac --totally-silent -f -o "$file" "$work/in.wav"

a=$(count FA "$file")
b=$(count FB "$file")
printf '%-22s %16s %16s %7s\n' "file" "FA instr/s" "FB instr/s" "FB/FA"
awk -v s="$seconds" -v a="$a" -v b="$b" -v c="$(stat -c %s "$file")" -v p="$(stat -c %s "$work/in.wav")" 'BEGIN {
  printf "%-22s %16.0f %16.0f %7.3f\n", sprintf("16-bit stereo, %.0f %%", 100 * c / p), a / s, b / s, b / a
}'
