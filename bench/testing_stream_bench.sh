#!/usr/bin/env bash
# The testing socket streaming a long test run (bench/testing_stream_bench.cpp): a fake test
# tool prints 200,000 pytest lines (about 20 MB) through /ws/testing/{id} of a real server while
# /healthz is asked every 10 ms. Prints the lines received and dropped, the growth of resident
# memory, the /healthz latency, the stored run's size and counts. The goal: RSS growth under
# 64 MiB, /healthz p99 under 50 ms, the stored run under 600 KiB.
# Arguments (optional): lines (200000).
# BUILD_DIR (default build-release, made at -O2 when missing; an existing build folder keeps
# its build type and only gains the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build-release}"
LINES="${1:-200000}"
if [[ -f "$BUILD_DIR/CMakeCache.txt" ]]; then
  previous="$(grep -m1 '^QUORVANEL_BUILD_BENCH:' "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2 || true)"
  trap 'cmake -S . -B "$BUILD_DIR" -DQUORVANEL_BUILD_BENCH="${previous:-OFF}" >/dev/null' EXIT
  cmake -S . -B "$BUILD_DIR" -DQUORVANEL_BUILD_BENCH=ON >/dev/null
else
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DQUORVANEL_BUILD_BENCH=ON -DQUORVANEL_BUILD_TESTS=OFF -DQUORVANEL_BUILD_DESKTOP=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j "${JOBS:-2}" --target testing_stream_bench
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; build type $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
"$BUILD_DIR/bench/testing_stream_bench" "$LINES"
