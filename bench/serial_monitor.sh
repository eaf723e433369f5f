#!/usr/bin/env bash
# Builds the board serial monitor benchmark at -O2 in build-release and runs it: the monitor's
# idle CPU per port, measured with getrusage over some seconds with N idle pty ports.
#   bench/serial_monitor.sh [ports (8)] [seconds (5)]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build serial_monitor_bench
"$BUILD_DIR/bench/serial_monitor_bench" "$@"
