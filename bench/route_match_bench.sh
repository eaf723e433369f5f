#!/usr/bin/env bash
# Route finding at the size of the whole server (bench/route_match_bench.cpp): requests per
# second and p99 latency of GET /healthz and of POST /api/tasks/t1/actions/a1 (two path
# parameters, the last route mounted) in the whole application and in an application with
# only these two routes, side by side in alternating rounds. The goal: the whole one within
# 10% of the small one.
# Arguments (optional): rounds (5), seconds per wrk run (5).
# SERVER_CPUS (default 2,3) and WRK_CPUS (default 4,5) pin the server and wrk; BUILD_DIR
# (default build-release, made at -O2 when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS="${1:-5}"
SECONDS_PER_RUN="${2:-5}"
source bench/bench_build.sh
bench_build route_match_bench
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; build type $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
BENCH="$BUILD_DIR/bench/route_match_bench" ROUNDS="$ROUNDS" DURATION="$SECONDS_PER_RUN" \
  SERVER_CPUS="${SERVER_CPUS:-2,3}" WRK_CPUS="${WRK_CPUS:-4,5}" exec /usr/bin/python3 - <<'PY'
import os, re, shutil, signal, statistics, subprocess, sys, tempfile

bench, rounds, duration = os.environ["BENCH"], int(os.environ["ROUNDS"]), os.environ["DURATION"]
server_cpus, wrk_cpus = os.environ["SERVER_CPUS"], os.environ["WRK_CPUS"]
post = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
post.write('wrk.method = "POST"\nwrk.body = ""\n')
post.close()
targets = [("GET /healthz", "/healthz", []), ("POST /api/tasks/t1/actions/a1", "/api/tasks/t1/actions/a1", ["-s", post.name])]

def run(mode):
    home = tempfile.mkdtemp(prefix="qvroutes-")
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "KELVORY_DESKTOP_LOG_DIR": os.path.join(home, "logs")}
    proc = subprocess.Popen(["taskset", "-c", server_cpus, bench, mode], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        m = None
        for line in proc.stderr:
            m = re.match(r"port (\d+)$", line.strip())
            if m:
                break
        if not m:
            sys.exit("%s: no port" % mode)
        out = {}
        for name, path, extra in targets:
            res = subprocess.run(["taskset", "-c", wrk_cpus, "wrk", "-c50", "-t2", "-d%ss" % duration, "--latency", *extra,
                                  "http://127.0.0.1:%s%s" % (m.group(1), path)], capture_output=True, text=True, check=True).stdout
            rps = float(re.search(r"Requests/sec:\s+([\d.]+)", res).group(1))
            p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", res)
            p99_ms = float(p99.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[p99.group(2)]
            if re.search(r"Non-2xx or 3xx responses", res) and path == "/healthz":
                sys.exit("%s: /healthz answered other than 2xx" % mode)
            out[name] = (rps, p99_ms)
        return out
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(home, ignore_errors=True)

results = {"full": [], "only": []}
for r in range(rounds):
    for mode in ("full", "only") if r % 2 == 0 else ("only", "full"):
        results[mode].append(run(mode))
for name, _, _ in targets:
    print(name)
    for mode in ("full", "only"):
        rps = [x[name][0] for x in results[mode]]
        p99 = [x[name][1] for x in results[mode]]
        print("  %-4s  median %8.0f req/s  (rounds %s)  p99 median %.2f ms" % (
            mode, statistics.median(rps), " ".join("%.0f" % v for v in rps), statistics.median(p99)))
    full = statistics.median(x[name][0] for x in results["full"])
    only = statistics.median(x[name][0] for x in results["only"])
    print("  whole server at %.0f%% of the two-route app (goal >= 90%%)" % (100 * full / only))
os.unlink(post.name)
PY
