#!/usr/bin/env bash
# The program's pass against the float network in one sitting: in each round
# the float network's single-thread time in onnxruntime (the median of the
# given script's 30 runs), then RUNS runs of the program on the demo picture
# (the median and the minimum of their "Time :" lines), the ratio of the
# medians and that of the minima (which a machine shared with other work
# disturbs less).  Alternating keeps both sides in the same state of the
# machine, whose speed drifts.  KVRA_ISA passes on to the program.  Usage:
#   tools/pass_vs_float.sh [FLOAT_SCRIPT] [ROUNDS] [RUNS] [PROGRAM]
# FLOAT_SCRIPT prints "float_reference: median_ms=..." (the benchmark script
# that comes with the network's data, by default
# ../shared/bench/float_reference.sh); PROGRAM defaults to build/models.
set -euo pipefail
cd "$(dirname "$0")/.."
float_script=${1:-../shared/bench/float_reference.sh}
rounds=${2:-4}
runs=${3:-10}
program=${4:-build/models}
say() { echo "pass_vs_float: $*" >&2; exit 1; }
[[ -f $float_script ]] ||
  say "missing $float_script (the float network's timing script; it comes with the shared" \
      "data folder, ../shared/bench/, with the float network in ../shared/models/, not with" \
      "this repository)"
[[ -x $program ]] || say "$program is not built (cmake --build build)"

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

for r in $(seq "$rounds"); do
  line=$(bash "$float_script")
  float=$(sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p' <<<"$line")
  float_min=$(sed -n 's/.*min_ms=\([0-9.]*\).*/\1/p' <<<"$line")
  [[ -n $float ]] || say "$float_script printed no \"float_reference: median_ms=\" line"
  times=$(for i in $(seq "$runs"); do
            "$program" pictures/astronaut.bmp 2>/dev/null | sed -n 's/^Time : \([0-9.]*\)ms$/\1/p'
          done)
  pass=$(median <<<"$times")
  least=$(sort -n <<<"$times" | head -1)
  awk -v r="$r" -v f="$float" -v fm="${float_min:-$float}" -v p="$pass" -v m="$least" 'BEGIN {
    printf "round %d: float %.2f ms (min %.2f), pass median %.2f ms (min %.2f), ratio %.2f" \
           " (of the minima %.2f)\n", r, f, fm, p, m, p / f, m / fm }'
done
