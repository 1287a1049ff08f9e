#!/usr/bin/env bash
# The program on every core against the float network on every core, in one
# sitting.  In each round:
#   alone   `models --jobs 1` over PER copies of the demo picture: the mean
#           of its "Time :" passes
#   float   JOBS single-thread onnxruntime processes of the float network
#           side by side (the given timing script, RUNS runs each): the sum
#           of their rates, 1000 / median ms each, in passes/s
#   jobs    `models --jobs JOBS` over JOBS * PER copies of the demo picture:
#           pictures/s over the whole command (set-up, reading, drawing and
#           the workers' start included), and the mean pass with every core
#           busy
# then the ratios: jobs / float (target at least 1.5) and the mean pass
# busy / alone (target at most 1.15).  Usage:
#   tools/all_cores_vs_float.sh [FLOAT_SCRIPT] [ROUNDS] [PER] [PROGRAM] [JOBS] [RUNS]
# Defaults: ../shared/bench/float_reference.sh, 2 rounds, 40 pictures a
# worker, build/models, every CPU this process may run on, 100 runs.
set -euo pipefail
cd "$(dirname "$0")/.."
float_script=${1:-../shared/bench/float_reference.sh}
rounds=${2:-2}
per=${3:-40}
program=${4:-build/models}
jobs=${5:-$(nproc)}
runs=${6:-100}
say() { echo "all_cores_vs_float: $*" >&2; exit 1; }
[[ -f $float_script ]] ||
  say "missing $float_script (the float network's timing script; it comes with the shared" \
      "data folder, ../shared/bench/, with the float network in ../shared/models/)"
[[ -x $program ]] || say "$program is not built (cmake --build build)"
model=$(cd "$(dirname "$float_script")" && pwd)/../models/yolox_nano_lite_relu.onnx
[[ -f $model ]] || say "missing $model"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for _ in $(seq "$per"); do echo pictures/astronaut.bmp; done >"$tmp/alone"
for _ in $(seq $((jobs * per))); do echo pictures/astronaut.bmp; done >"$tmp/all"

mean_pass() { sed -n 's/^Time : \([0-9.]*\)ms$/\1/p' | awk '{s += $1; n++} END {printf "%.3f", s / n}'; }
now() { date +%s.%N; }

bash "$float_script" "$model" 1 5 >/dev/null  # the package installed before any timing
echo "all_cores_vs_float: $jobs workers, load average $(cut -d' ' -f1-3 /proc/loadavg)," \
     "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
     "$(grep -m1 -o -w -E 'avx512f|avx512_vnni|avx_vnni|avx2' /proc/cpuinfo | sort -u | tr '\n' ' ')"
for r in $(seq "$rounds"); do
  alone=$("$program" --jobs 1 --list "$tmp/alone" 2>/dev/null | mean_pass)

  for k in $(seq "$jobs"); do
    bash "$float_script" "$model" 1 "$runs" >"$tmp/float.$k" &
  done
  wait
  float=$(cat "$tmp/float".* | sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p' |
          awk '{s += 1000 / $1; n++} END {printf "%.1f %d", s, n}')
  [[ ${float#* } == "$jobs" ]] || say "$float_script did not print $jobs \"median_ms=\" lines"
  float=${float% *}

  t0=$(now)
  busy=$("$program" --jobs "$jobs" --list "$tmp/all" 2>/dev/null | mean_pass)
  t1=$(now)
  awk -v r="$r" -v n=$((jobs * per)) -v t0="$t0" -v t1="$t1" -v f="$float" -v a="$alone" \
      -v b="$busy" -v j="$jobs" 'BEGIN {
    rate = n / (t1 - t0)
    printf "round %d: float %d processes %.1f passes/s; models --jobs %d %.1f pictures/s" \
           " (%.1f passes/s from the mean pass); ratio %.2f (target 1.5); mean pass %.2f ms" \
           " alone, %.2f ms busy, %.2f x (target 1.15)\n",
           r, j, f, j, rate, j * 1000 / b, rate / f, a, b, b / a }'
done
echo "all_cores_vs_float: load average after $(cut -d' ' -f1-3 /proc/loadavg)"
