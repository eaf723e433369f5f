#!/usr/bin/env bash
# Builds the Compose build benchmark at -O2 in build-release and runs it: a build printing
# 100,000 lines through the Compose runtime while the event loop's timer lag is measured.
# Arguments (optional): lines (default 100000).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build compose_build_bench
"$BUILD_DIR/bench/compose_build_bench" "$@"
