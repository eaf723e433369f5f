#!/usr/bin/env bash
# Chat sockets at load (bench/chat_stream_bench.cpp): 20 chat windows on 20 sockets of a real
# server process, each window's agent (the fake tool as `claude`) streaming 200 text lines a
# second for 10 s. Prints whether every event reached its socket, the latency from the agent's
# write to the client's receipt (p50, p99, max) and the server's CPU and peak memory. The goal:
# every event, p99 under 5 ms, below one core, under 80 MB.
# Arguments (optional): sockets (20), lines per turn (2000), interval between lines in ms (5).
# BUILD_DIR (default build-release, made at -O2 when missing; an existing build folder keeps
# its build type and only gains the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
SOCKETS="${1:-20}" LINES="${2:-2000}" INTERVAL="${3:-5}"
source bench/bench_build.sh
bench_build chat_stream_bench qv_fake_agent
BENCH="$BUILD_DIR/bench/chat_stream_bench"
FAKE="$(realpath "$BUILD_DIR/tests/fixtures/fake_agent/bin/claude")"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; build type $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
fifo="$(mktemp -u /tmp/qv_chat_stream_fifo.XXXXXX)"
mkfifo "$fifo"
out="$(mktemp /tmp/qv_chat_stream_out.XXXXXX)"
"$BENCH" serve "$FAKE" "$SOCKETS" "$LINES" "$INTERVAL" <"$fifo" >"$out" 2>/tmp/chat_stream_bench.err &
server=$!
exec 3>"$fifo"
for _ in $(seq 100); do grep -q '^port ' "$out" && break; sleep 0.1; done
port="$(sed -n 's/^port //p' "$out")"
status=0
"$BENCH" drive "$port" "$server" "$SOCKETS" "$LINES" || status=$?
exec 3>&-
wait "$server" || true
rm -f "$fifo" "$out"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
