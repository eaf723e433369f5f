#!/usr/bin/env bash
# One build route run with a very long build log (bench/build_stream_bench.cpp): an embedded-gcc
# build whose command prints 2,000,000 lines of about 100 bytes through POST /api/build/run of
# a real server while /healthz is asked every 10 ms. Prints the build's status, the lines of the
# persisted log, the growth of resident memory, the /healthz latency and the wall time. The
# goal: RSS growth under 20 MiB, /healthz p99 under 20 ms.
# Arguments (optional): lines (2000000).
# BUILD_DIR (default build-release, made at -O2 when missing; an existing build folder keeps
# its build type and only gains the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build-release}"
LINES="${1:-2000000}"
if [[ -f "$BUILD_DIR/CMakeCache.txt" ]]; then
  previous="$(grep -m1 '^QUORVANEL_BUILD_BENCH:' "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2 || true)"
  trap 'cmake -S . -B "$BUILD_DIR" -DQUORVANEL_BUILD_BENCH="${previous:-OFF}" >/dev/null' EXIT
  cmake -S . -B "$BUILD_DIR" -DQUORVANEL_BUILD_BENCH=ON >/dev/null
else
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DQUORVANEL_BUILD_BENCH=ON -DQUORVANEL_BUILD_TESTS=OFF -DQUORVANEL_BUILD_DESKTOP=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j "${JOBS:-2}" --target build_stream_bench
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; build type $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
"$BUILD_DIR/bench/build_stream_bench" "$LINES"
