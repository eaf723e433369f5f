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
LINES="${1:-200000}"
source bench/bench_build.sh
bench_build testing_stream_bench
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; build type $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
"$BUILD_DIR/bench/testing_stream_bench" "$LINES"
