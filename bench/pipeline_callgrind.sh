#!/usr/bin/env bash
# Counts the instructions of the decoding pipeline under callgrind and prints
# them per second of audio, for a 60 s stereo MP3 at 128 and at 320 kbit/s:
#   A  plain libmpg123 feed-and-decode loop with a sample table
#   B  TFRMP3DecodeStream + TPcmVolumeSeekStream at a steady volume
#   C  the same during a fade
# and the ratios B/A and C/A (goals: B/A <= 1.15, C/A <= 1.5).
#
#   bench/pipeline_callgrind.sh BUILD_DIR
#
# Builds nothing: BUILD_DIR must hold bin/pipeline_bench and bin/libmp3dec.so.
# Needs valgrind and lame.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR}
bench=$(cd "$build" && pwd)/bin/pipeline_bench
[ -x "$bench" ] || { echo "no $bench: build the tree first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed (scripts/setup installs it)" >&2; exit 1; }

seconds=60
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count() {  # mode file -> instructions inside zp_bench_run
  local out="$work/callgrind.out"
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect=zp_bench_run \
    "$bench" "$1" "$2" >/dev/null 2>"$work/valgrind.log"
  awk '/^summary:/ { print $2 }' "$out"
}

printf '%-9s %16s %16s %16s %7s %7s\n' "file" "A instr/s" "B instr/s" "C instr/s" "B/A" "C/A"
for kbps in 128 320; do
  file="$work/stereo-${kbps}k.mp3"
  "$bench" make "$seconds" "$kbps" "$file" >/dev/null
  a=$(count A "$file")
  b=$(count B "$file")
  c=$(count C "$file")
  awk -v k="$kbps" -v s="$seconds" -v a="$a" -v b="$b" -v c="$c" 'BEGIN {
    printf "%-9s %16.0f %16.0f %16.0f %7.3f %7.3f\n", k " kbps", a / s, b / s, c / s, b / a, c / a
  }'
done
