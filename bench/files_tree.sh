#!/usr/bin/env bash
# The file browser's tree of a project of 5,000 entries (bench/files_tree.cpp): GET
# /api/projects/{id}/files/tree asked repeatedly while /healthz is asked every 10 ms. Prints
# the tree's times and the /healthz latency. The goal: the tree under 100 ms, /healthz p99
# under 20 ms meanwhile.
# Arguments (optional): folders (50), files per folder (99), rounds (30).
# BUILD_DIR (default build-release, made at -O2 when missing; an existing build folder keeps
# its build type and only gains the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build files_tree_bench
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; build type $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
"$BUILD_DIR/bench/files_tree_bench" "$@"
