#!/usr/bin/env bash
# The deliberation session store (bench/deliberation_bench.cpp): two participants (the fake
# agent tool as `claude` and `codex`) streaming about 10,000 text events over about 10 s, the
# session file writes that causes (goal: at most 2 per second, about 20 in all, never one per
# event); GET of a 2 MB session (goal: p95 <= 50 ms); listing 200 sessions (goal: <= 500 ms).
# BUILD_DIR (default build-release, made at -O2 when missing; an existing build folder keeps
# its build type and only gains the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build deliberation_bench qv_fake_agent
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; build type $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
"$BUILD_DIR/bench/deliberation_bench" "$BUILD_DIR/tests/fixtures/fake_agent/bin" 2>/tmp/deliberation_bench.err
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
