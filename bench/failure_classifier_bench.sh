#!/usr/bin/env bash
# Builds the failure classifier benchmark at -O2 in build-release and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build failure_classifier_bench
"$BUILD_DIR/bench/failure_classifier_bench" "$@"
