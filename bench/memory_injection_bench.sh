#!/usr/bin/env bash
# Builds the memory block benchmark at -O2 in build-release and runs it:
#   bench/memory_injection_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build-release}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DQUORVANEL_BUILD_BENCH=ON -DQUORVANEL_BUILD_TESTS=OFF -DQUORVANEL_BUILD_DESKTOP=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-4}" --target memory_injection_bench
"$BUILD_DIR/bench/memory_injection_bench" "$@"
