#!/usr/bin/env bash
# Builds the mobile runtime benchmark at -O2 in build-release and runs it:
#   bench/mobile_runtime_bench.sh [rounds (3)]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build mobile_runtime_bench
"$BUILD_DIR/bench/mobile_runtime_bench" "$@"
