#!/usr/bin/env bash
# Builds the program and runs it on the shipped demo picture; the result is
# written to out_kvra.bmp in the project folder.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install_deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target models
./build/models --boxes "${1:-pictures/astronaut.bmp}"
