#!/usr/bin/env bash
# Builds the usage database benchmark at -O2 in build-release and runs it.
# Arguments (optional): total rows (default 1000000), record_event calls (default 20000).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build usage_db_bench
"$BUILD_DIR/bench/usage_db_bench" "$@"
