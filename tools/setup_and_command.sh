#!/usr/bin/env bash
# The set-up before the pass and the whole command's CPU time, for one or more
# builds side by side in one sitting: in each of ROUNDS rounds, every build in
# turn runs its bench_network set-up benchmark in a fresh process
# (--benchmark_filter=SetUp) and then the program on the demo picture under
# perf stat (task-clock: the user plus system CPU time from process start to
# exit; the program's "Time :" line is the pass).  Alternating keeps the
# builds in the same state of the machine, whose speed drifts.  Prints per
# build the minimum and the median of each figure.  Usage:
#   tools/setup_and_command.sh [ROUNDS] [BUILD_DIR ...]
# BUILD_DIR defaults to build; each holds models and bench/bench_network.
# Needs perf (Debian's linux-perf).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-10}
shift || true
builds=("$@")
[[ ${#builds[@]} -gt 0 ]] || builds=(build)
say() { echo "setup_and_command: $*" >&2; exit 1; }
command -v perf >/dev/null || say "perf is not installed (apt-get install linux-perf)"
for b in "${builds[@]}"; do
  [[ -x $b/models && -x $b/bench/bench_network ]] || say "$b has no models or bench/bench_network"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp pictures/astronaut.bmp "$work/"

for r in $(seq "$rounds"); do
  for i in "${!builds[@]}"; do
    b=$(cd "${builds[$i]}" && pwd)
    "$b/bench/bench_network" --benchmark_filter=SetUp 2>/dev/null |
      awk '/^BM_SetUp/ {print $4}' >>"$work/setup_$i"
    (cd "$work" && perf stat -x, -e task-clock "$b/models" astronaut.bmp \
       >"$work/out" 2>"$work/stat") || say "${builds[$i]}/models failed"
    awk -F, '/task-clock/ {print $1}' "$work/stat" >>"$work/command_$i"
    sed -n 's/^Time : \([0-9.]*\)ms$/\1/p' "$work/out" >>"$work/pass_$i"
  done
done

summary() { sort -n "$1" | awk '{v[NR] = $1} END {printf "%.2f / %.2f", v[1], v[int((NR + 1) / 2)]}'; }
for i in "${!builds[@]}"; do
  echo "${builds[$i]}: set-up $(summary "$work/setup_$i") ms," \
       "whole command $(summary "$work/command_$i") ms CPU," \
       "pass $(summary "$work/pass_$i") ms (minimum / median of $rounds)"
done
