#!/usr/bin/env bash
# The deliberation session store (bench/deliberation_bench.cpp): two participants (the fake
# agent tool as `claude` and `codex`) streaming about 10,000 text events over about 10 s, the
# session file writes that causes (goal: at most 2 per second, about 20 in all, never one per
# event); GET of a 2 MB session (goal: p95 <= 50 ms); listing 200 sessions (goal: <= 500 ms).
# BUILD_DIR (default build-release, made at -O2 when missing; an existing build folder keeps
# its build type and only gains the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build-release}"
if [[ -f "$BUILD_DIR/CMakeCache.txt" ]]; then
  previous="$(grep -m1 '^QUORVANEL_BUILD_BENCH:' "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2 || true)"
  trap 'cmake -S . -B "$BUILD_DIR" -DQUORVANEL_BUILD_BENCH="${previous:-OFF}" >/dev/null' EXIT
  cmake -S . -B "$BUILD_DIR" -DQUORVANEL_BUILD_BENCH=ON >/dev/null
else
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DQUORVANEL_BUILD_BENCH=ON -DQUORVANEL_BUILD_TESTS=OFF -DQUORVANEL_BUILD_DESKTOP=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j "${JOBS:-2}" --target deliberation_bench qv_fake_agent
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; build type $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
"$BUILD_DIR/bench/deliberation_bench" "$BUILD_DIR/tests/fixtures/fake_agent/bin" 2>/tmp/deliberation_bench.err
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
