#!/usr/bin/env bash
# Builds the log tail benchmark (bench/log_tail.cpp) in build-release and runs it:
#   bench/log_tail.sh [rounds (200)] [requests per client (1000)]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build log_tail_bench
"$BUILD_DIR/bench/log_tail_bench" "$@"
