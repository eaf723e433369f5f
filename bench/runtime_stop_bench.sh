#!/usr/bin/env bash
# Builds the runtime stop benchmark at -O2 in build-release and runs it: a slow compose stop
# (and one that passes its time-out) on the worker pool while the event loop's timer lag is
# measured. Arguments (optional): stop seconds (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build runtime_stop_bench
"$BUILD_DIR/bench/runtime_stop_bench" "$@"
