#!/usr/bin/env bash
# Runs the fuzz targets of a ZP_FUZZ build tree, each for SECONDS on a copy of
# its seed corpus in a temporary directory (the repo is never written to).
# Fails when any target reports a crash, a leak, a time-out, running out of
# memory or a sanitizer report; the input that did it is kept and named.
#
# Usage: fuzz/run_fuzzers.sh BUILD_DIR [SECONDS] [TARGET...]
#   TARGET is a corpus name (wave, mp3, ...); default: all of them.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: fuzz/run_fuzzers.sh BUILD_DIR [SECONDS] [TARGET...]}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(cd "$root/fuzz/corpus" && ls -1)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zp-fuzz.XXXXXX")
failed=()
for t in "${targets[@]}"; do
  bin=$build/bin/fuzz_$t
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is missing: build the fuzzers target of a tree configured with -DZP_FUZZ=ON" >&2
    failed+=("$t")
    continue
  fi
  mkdir -p "$work/$t/corpus" "$work/$t/found"
  cp -r "$root/fuzz/corpus/$t/." "$work/$t/corpus/"
  log=$work/$t/log.txt
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$t/found/" "$work/$t/corpus" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  if [ $status -eq 0 ]; then
    echo "fuzz: $t: ok, ${runs:-?} runs, ${speed:-?} exec/s, ${cov:-cov: ?}"
  else
    echo "fuzz: $t: FAILED (exit $status); last lines of $log:" >&2
    grep -E 'ERROR|SUMMARY|runtime error|check failed|Test unit written' "$log" | head -8 >&2
    ls "$work/$t/found" | sed "s|^|fuzz:   found: $work/$t/found/|" >&2
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} target(s) failed: ${failed[*]}; inputs and logs kept in $work" >&2
  echo "fuzz: reproduce with $build/bin/fuzz_TARGET INPUT, fix, and keep the input as a test and in fuzz/corpus/TARGET/" >&2
  exit 1
fi
rm -rf "$work"
