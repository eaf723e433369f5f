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
LINES="${1:-2000000}"
source bench/bench_build.sh
bench_build build_stream_bench
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; build type $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
"$BUILD_DIR/bench/build_stream_bench" "$LINES"
