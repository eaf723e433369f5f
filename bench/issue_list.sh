#!/usr/bin/env bash
# The issue list route over a large issue file (bench/issue_list_bench.cpp): the first list
# call repairs the stale "executing" fifth of the issues, the later ones find nothing to
# repair. Prints the first call's time and its writes of issue-reports.json, and the later
# calls' median, p95 and writes. The goal: one write for all repairs, none after.
# Arguments (optional): issues (1000), later calls (50). BUILD_DIR (default build-release,
# made at -O2 when missing; an existing build folder keeps its build type and only gains the
# benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build issue_list_bench
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; build type $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
"$BUILD_DIR/bench/issue_list_bench" "${1:-1000}" "${2:-50}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
