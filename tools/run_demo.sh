#!/usr/bin/env bash
# Builds the program and runs it on the shipped demo picture; the result is
# written to out_kvra.bmp in the project folder.  JOBS=N builds N at a time
# (default: every core); arguments after the picture go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install_deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
jobs=${JOBS:-$(nproc)}
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "run_demo: JOBS must be a whole number from 1 up, not '$jobs'" >&2; exit 2; }
cmake --build build -j "$jobs" --target models
picture=${1:-pictures/astronaut.bmp}
shift || true
./build/models --boxes "$picture" "$@"
