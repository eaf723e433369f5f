#!/usr/bin/env bash
# Builds the emit benchmark at -O2 in build-release and runs it: the development engine's
# _emit on the event loop with 20 listeners and agent.log on.
# Arguments (optional): events (default 1000000).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build emit_bench
"$BUILD_DIR/bench/emit_bench" "$@"
