#!/usr/bin/env bash
# The development engine's own time per task (bench/engine_overhead.cpp): the serial run with
# its own coding session and post-coder pipeline over a project of tasks, the fake agent tool
# as `claude` answering each session at once. Prints the engine's overhead per task (the time
# from a session's start to the task's acceptance, less the agent's), median and p95, with the
# whole time per task and the agent's part. The goal: under 50 ms per task.
# Argument (optional): tasks (30). BUILD_DIR (default build-release, made at -O2 when missing;
# an existing build folder keeps its build type and only gains the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build engine_overhead qv_fake_agent
FAKE="$(realpath "$BUILD_DIR/tests/fixtures/fake_agent/bin/claude")"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; build type $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
"$BUILD_DIR/bench/engine_overhead" "$FAKE" "${1:-30}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
