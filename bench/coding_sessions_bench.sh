#!/usr/bin/env bash
# Four coding sessions at once inside a real server (bench/coding_sessions_bench.cpp): run_coder
# on four temp projects with the fake agent tool as `claude` streaming text deltas, shell calls
# and results for about 12 s, their events through the engine and out on each project's push
# socket, while /healthz is asked every 20 ms. Prints the /healthz latency, the loop's lag (with the
# loop's CPU time), the sessions' wall time and the events. The goal: /healthz p99 under 5 ms.
# Arguments (optional): sessions (4), rounds per session (600), pause per round in ms (20).
# BUILD_DIR (default build-release, made at -O2 when missing; an existing build folder keeps
# its build type and only gains the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build coding_sessions_bench qv_fake_agent
FAKE="$(realpath "$BUILD_DIR/tests/fixtures/fake_agent/bin/claude")"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; build type $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
"$BUILD_DIR/bench/coding_sessions_bench" "$FAKE" "${1:-4}" "${2:-600}" "${3:-20}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
