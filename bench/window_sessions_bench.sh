#!/usr/bin/env bash
# Chat window runners at load inside a real server process (bench/window_sessions_bench.cpp):
# 50 windows across 10 projects, each activated and sent one message, three rounds over, with
# the fake agent tool as `claude`, while a prober asks GET /healthz and the context-history
# route every 5 ms. Prints the server's peak memory (its own, without the agent tools) and
# the probe latencies (p50, p99, max). The goal: under 60 MB, and no probe above 50 ms.
# Arguments (optional): rounds, projects, windows per project, driver threads.
# BUILD_DIR (default build-release, made at -O2 when missing; an existing build folder keeps
# its build type and only gains the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build window_sessions_bench qv_fake_agent
FAKE="$(realpath "$BUILD_DIR/tests/fixtures/fake_agent/bin/claude")"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; build type $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
status=0
"$BUILD_DIR/bench/window_sessions_bench" "$FAKE" "${1:-3}" "${2:-10}" "${3:-5}" "${4:-8}" 2>/tmp/window_sessions_bench.err || status=$?
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
[[ -s /tmp/window_sessions_bench.err ]] && { echo "stderr (first lines):"; head -5 /tmp/window_sessions_bench.err; }
exit $status
