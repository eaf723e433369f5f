#!/usr/bin/env bash
# Builds the Compose build benchmark at -O2 in build-release and runs it: a build printing
# 100,000 lines through the Compose runtime while the event loop's timer lag is measured.
# Arguments (optional): lines (default 100000).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build-release}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DQUORVANEL_BUILD_BENCH=ON -DQUORVANEL_BUILD_TESTS=OFF -DQUORVANEL_BUILD_DESKTOP=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-4}" --target compose_build_bench
"$BUILD_DIR/bench/compose_build_bench" "$@"
