#!/usr/bin/env bash
# Start-up of the configuration program under Xvfb: the time from the start of
# the process (and from main) to the window's first paint, and the program's
# peak resident memory (VmHWM) once the first service query has answered.
#
#   bench/cfg_startup.sh BUILD_DIR [RUNS]
#
# Builds nothing: BUILD_DIR must hold bin/ZandorPlayCfg. Each run uses a copy
# of the program in an empty directory (no settings file) and a private,
# empty service manager. Needs xvfb-run (package xvfb).
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [RUNS]}
runs=${2:-5}
program=$(cd "$build" && pwd)/bin/ZandorPlayCfg
[ -x "$program" ] || { echo "no $program: build the tree first" >&2; exit 1; }
command -v xvfb-run >/dev/null || { echo "xvfb-run is not installed (scripts/setup installs xvfb)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/install" "$work/scm"
cp "$program" "$work/install/"

export ZANDORPLAY_SCM_DIR="$work/scm" ZANDORPLAY_ALSA_DEVICES="" XDG_RUNTIME_DIR="$work"
unset QT_QPA_PLATFORM

shown=() sincemain=() peak=()
for i in $(seq 1 "$runs"); do
  out=$(timeout 60 xvfb-run -a -s "-screen 0 1024x768x24" "$work/install/ZandorPlayCfg" --measure-startup 2>/dev/null)
  s=$(sed -n 's/^window shown after \([0-9]*\) ms (process start), \([0-9]*\) ms (main)$/\1 \2/p' <<<"$out")
  m=$(sed -n 's/^peak memory (VmHWM): \([0-9]*\) kB$/\1/p' <<<"$out")
  [ -n "$s" ] && [ -n "$m" ] || { echo "run $i printed no figures:" >&2; echo "$out" >&2; exit 1; }
  read -r a b <<<"$s"
  shown+=("$a") sincemain+=("$b") peak+=("$m")
  echo "run $i: window shown after $a ms from process start ($b ms from main), peak memory $m kB"
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "median of $runs runs: window shown after $(median "${shown[@]}") ms from process start" \
     "($(median "${sincemain[@]}") ms from main), peak memory (VmHWM) $(median "${peak[@]}") kB"
