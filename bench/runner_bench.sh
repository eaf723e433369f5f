#!/usr/bin/env bash
# Builds the runner benchmark at -O2 in build-release and runs it with the fake agent tool:
#   1. 100,000 stream-JSON lines at full speed, the runner and the tool pinned to one core;
#   2. the same unpinned;
#   3. 20,000 lines, to compare the peak memory with (it must not grow with the lines);
#   4. 2,000 text lines one millisecond apart: the latency of a line that meets an idle reader.
# Prints the machine's load first (the figures move with it on a shared machine).
# Arguments (optional): the number of lines (default 100000) and the core to pin to (default
# the last one).
set -euo pipefail
cd "$(dirname "$0")/.."
LINES="${1:-100000}"
CORE="${2:-$(( $(nproc) - 1 ))}"
source bench/bench_build.sh
bench_build runner_bench qv_fake_agent
BENCH="$BUILD_DIR/bench/runner_bench"
FAKE="$(realpath "$BUILD_DIR/tests/fixtures/fake_agent/bin/claude")"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "== $LINES lines, runner and tool pinned to core $CORE"
taskset -c "$CORE" "$BENCH" "$FAKE" "$LINES"
echo "== $LINES lines, unpinned"
"$BENCH" "$FAKE" "$LINES"
echo "== $(( LINES / 5 )) lines, unpinned (memory against the run above)"
"$BENCH" "$FAKE" "$(( LINES / 5 ))"
echo "== 2000 text lines, 1 ms apart"
"$BENCH" "$FAKE" 2000 --paced
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
