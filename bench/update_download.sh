#!/usr/bin/env bash
# Builds the update download benchmark (bench/update_download_bench.cpp) in build-release and
# runs it: a 200 MiB artifact (or the MiB given) downloaded from the fake update server on
# 127.0.0.1, the resident memory sampled during the run (start, peak, end).
#   bench/update_download.sh [MiB (200)]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build update_download_bench qv_fake_update_server
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
"$BUILD_DIR/bench/update_download_bench" "$BUILD_DIR/tests/fixtures/fake_update_server/qv_fake_update_server" "${1:-200}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
