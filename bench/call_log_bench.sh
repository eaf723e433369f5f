#!/usr/bin/env bash
# The bridge's call log at its size cap (bench/call_log_bench.cpp): the append rate up to three
# full files, and the times of reading the newest records back (newest 100 and 500, a filter
# on one project, a filter matching nothing). The goal: the newest 100 under 5 ms whatever the
# log's size, and the worst case bounded by the cap.
# Arguments (optional): rounds per read (20).
# BUILD_DIR (default build-release, made at -O2 when missing; an existing build folder keeps
# its build type and only gains the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build call_log_bench
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; build type $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
"$BUILD_DIR/bench/call_log_bench" "$@"
