#!/usr/bin/env bash
# Builds the dependency doctor benchmark at -O2 in build-release and runs it:
#   bench/doctor_bench.sh [slowest item in seconds (1.5)] [rounds (5)]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build doctor_bench
"$BUILD_DIR/bench/doctor_bench" "$@"
