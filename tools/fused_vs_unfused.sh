#!/usr/bin/env bash
# The shipped network compiled with fusion against the same network compiled
# with --no-fuse, in one sitting: in each round RUNS passes of each, taken
# in turn (the "Time :" line of `models --network` on the demo picture's
# input tensor), their medians and minima and the ratios fused / unfused.
# Alternating keeps both sides in the same state of a machine shared with
# other work.  With CALLGRIND=1 the instructions of one pass of each
# (callgrind, collecting inside kvra::runtime::Network::run only) follow.
# KVRA_ISA passes on to the program.  Usage:
#   tools/fused_vs_unfused.sh [ROUNDS] [RUNS] [PROGRAM]
# The two compilations (tools/compile_network.py with 4 calibration and 2
# correction pictures, --jobs 4) go to $WORK (default /tmp/fused_vs_unfused)
# and are reused when present; delete them after a change of the compiler.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
runs=${2:-15}
program=${3:-build/models}
work=${WORK:-/tmp/fused_vs_unfused}
shared=../shared
say() { echo "fused_vs_unfused: $*" >&2; exit 1; }
[[ -x $program ]] || say "$program is not built (cmake --build build)"
[[ -f $shared/models/yolox_nano_lite_relu.onnx ]] ||
  say "missing $shared/models/yolox_nano_lite_relu.onnx (the shared data folder)"
mkdir -p "$work"

for form in fused unfused; do
  [[ -f $work/$form/network.net ]] && continue
  flag=()
  [[ $form == unfused ]] && flag=(--no-fuse)
  /usr/bin/python3 tools/compile_network.py "$shared/models/yolox_nano_lite_relu.onnx" \
    --calib "$shared/pictures/calib" --out "$work/$form" --picture-input --name yolox \
    --limit 4 --correct 2 --jobs 4 "${flag[@]}" >"$work/$form.log" 2>&1 ||
    say "compiling the $form network failed: see $work/$form.log"
done

# The demo picture's input tensor: the program's own input map (--dump),
# times its scale over 2^exponent.
if [[ ! -f $work/input.npy ]]; then
  rm -rf "$work/dump"
  "$program" pictures/astronaut.bmp --dump "$work/dump" -o "$work/out.bmp" >/dev/null 2>&1
  /usr/bin/python3 - "$work" <<'EOF'
import json, sys
import numpy as np
work = sys.argv[1]
entry = json.load(open(work + '/dump/manifest.json'))['input']
x = np.load(work + '/dump/' + entry['file']).astype(np.float32)
x = x * np.float32(entry['scale']) / np.float32(2 ** entry['exponent'])
np.save(work + '/input.npy', x[np.newaxis])
EOF
fi

echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) CPUs;" \
     "sets: $(grep -o -w 'avx2\|avx512f\|avx512_vnni\|avx_vnni' /proc/cpuinfo | sort -u | tr '\n' ' ')" \
     "KVRA_ISA=${KVRA_ISA:-(widest)}"

pass() {
  "$program" --network "$work/$1" --input-tensor "$work/input.npy" \
    --output-tensor "$work/$1.npy" 2>/dev/null | sed -n 's/^Time : \([0-9.]*\)ms$/\1/p'
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

for r in $(seq "$rounds"); do
  fused=() unfused=()
  for i in $(seq "$runs"); do
    fused+=("$(pass fused)")
    unfused+=("$(pass unfused)")
  done
  fm=$(printf '%s\n' "${fused[@]}" | median)
  um=$(printf '%s\n' "${unfused[@]}" | median)
  fl=$(printf '%s\n' "${fused[@]}" | sort -n | head -1)
  ul=$(printf '%s\n' "${unfused[@]}" | sort -n | head -1)
  awk -v r="$r" -v f="$fm" -v u="$um" -v fl="$fl" -v ul="$ul" 'BEGIN {
    printf "round %d: fused median %.2f ms (min %.2f), unfused median %.2f ms (min %.2f)," \
           " fused / unfused %.3f (of the minima %.3f)\n", r, f, fl, u, ul, f / u, fl / ul }'
done

if [[ ${CALLGRIND:-0} == 1 ]]; then
  command -v valgrind >/dev/null || say "CALLGRIND=1 needs valgrind"
  for form in fused unfused; do
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.$form" \
      --toggle-collect='kvra::runtime::Network::run*' "$program" --network "$work/$form" \
      --input-tensor "$work/input.npy" --output-tensor "$work/$form.npy" >/dev/null 2>&1
    echo "instructions of the pass, $form: $(callgrind_annotate "$work/callgrind.$form" \
      2>/dev/null | sed -n 's/^ *\([0-9,]*\) .*PROGRAM TOTALS.*/\1/p')"
  done
fi
