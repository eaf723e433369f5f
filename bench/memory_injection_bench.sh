#!/usr/bin/env bash
# Builds the memory block benchmark at -O2 in build-release and runs it:
#   bench/memory_injection_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build memory_injection_bench
"$BUILD_DIR/bench/memory_injection_bench" "$@"
