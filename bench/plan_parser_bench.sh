#!/usr/bin/env bash
# Builds the plan-marker parse benchmark at -O2 in build-release and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build plan_parser_bench
"$BUILD_DIR/bench/plan_parser_bench" "$@"
