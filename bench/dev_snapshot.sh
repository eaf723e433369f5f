#!/usr/bin/env bash
# The development snapshot route while a run goes on (bench/dev_snapshot.cpp): a project of
# 1,000 tasks and 2,000 logged events, its resume-coding run held in a hung session of the fake
# agent tool as `claude`, the route asked 500 times from one client. Prints p50, p99 and max.
# The goal: p99 under 20 ms.
# Arguments (optional): tasks (1000), events (2000), requests (500). BUILD_DIR (default
# build-release, made at -O2 when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build dev_snapshot_bench qv_fake_agent
FAKE="$(realpath "$BUILD_DIR/tests/fixtures/fake_agent/bin/claude")"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; build type $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
"$BUILD_DIR/bench/dev_snapshot_bench" "$FAKE" "${1:-1000}" "${2:-2000}" "${3:-500}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
