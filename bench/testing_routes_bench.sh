#!/usr/bin/env bash
# The testing routes on a large project (bench/testing_routes_bench.cpp): /changed-modules on a
# backend of 10,000 Python files while /healthz is asked every 10 ms, then deleting a group of
# 1,000 cases. Prints the /changed-modules times, the /healthz latency, the delete's time and
# the writes of the store files. The goal: /healthz p99 under 50 ms; the delete one write of
# each file, under 1 s.
# Arguments (optional): files (10000), rounds of /changed-modules (5).
# BUILD_DIR (default build-release, made at -O2 when missing; an existing build folder keeps
# its build type and only gains the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
FILES="${1:-10000}"
ROUNDS="${2:-5}"
source bench/bench_build.sh
bench_build testing_routes_bench
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; build type $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
"$BUILD_DIR/bench/testing_routes_bench" "$FILES" "$ROUNDS"
