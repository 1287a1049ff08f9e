#!/usr/bin/env bash
# Builds and runs every test: the plain build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, and a bounded run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install_deps.sh
# JOBS=N builds and tests N at a time (default: every core).
jobs=${JOBS:-$(nproc)}
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "run_tests: JOBS must be a whole number from 1 up, not '$jobs'" >&2; exit 2; }

# Tests that need the shared data folder beside the repository skip without it.
[[ -d ../shared/bmp/bmpsuite ]] ||
  echo "run_tests: no ../shared/bmp/bmpsuite: BmpSuite.* of test_app_picture (the BMP Suite's files and reference renderings) are skipped"
[[ -f ../shared/pictures/eval/coco_classes.txt ]] ||
  echo "run_tests: no ../shared/pictures/eval/coco_classes.txt: CocoNames.OrderOfTheClassList of test_app_detect (the class list) is skipped"
[[ -f ../shared/models/yolox_nano_lite_relu.onnx ]] ||
  echo "run_tests: no ../shared/models/yolox_nano_lite_relu.onnx: ProgramDiagnostics.CompareFloatRanksEveryMapWithAFloatTensor of test_app_diagnostics and quantise_determinism (the float network) are skipped"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVRA_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVRA_FUZZ=ON \
  -DKVRA_BENCH=OFF
cmake --build build-fuzz -j "$jobs"
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-fuzz --output-on-failure -j "$jobs"
