#!/usr/bin/env bash
# The rule scan of an imported project (bench/import_scan_bench.cpp): a tree of 10,000 source
# files and a node_modules of 5,000 packages, scanned repeatedly. Prints the scan's times, what
# the walk listed and the time of a walk stopped by its entry limit.
# Arguments (optional): folders (200), files per folder (50), dependency packages (5000), rounds (10).
# BUILD_DIR (default build-release, made at -O2 when missing; an existing build folder keeps
# its build type and only gains the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build import_scan_bench
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; build type $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
"$BUILD_DIR/bench/import_scan_bench" "$@"
