#!/usr/bin/env bash
# The issue list route over a large issue file.
#
# Step 1 (bench/issue_list_bench.cpp, in process): the first list call repairs the stale
# "executing" fifth of the issues, the later ones find nothing to repair. Prints the first
# call's time and its writes of issue-reports.json, and the later calls' median, p95 and
# writes. The goal: one write for all repairs, none after.
#
# Step 2 (the built `server` with a temporary HOME, one project of LOAD_ISSUES issues, default
# 1400): the idle RSS after one list, then GET /api/issues/{project}/issues under wrk at 50
# clients (p50, p99, req/s), then a mixed run at 200 clients where one request in 20 is a
# PATCH of an issue (each one a write of the store), then the RSS once the load has ended.
# Goals: GET p99 < 50 ms at 50 clients; the RSS after the load within 2x the idle RSS.
# LOAD_SECONDS (default 10) is the length of each wrk run.
#
# Arguments (optional): issues (1000), later calls (50) of step 1. BUILD_DIR (default
# build-release, made at -O2 when missing; an existing build folder keeps its build type and
# only gains the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build issue_list_bench server
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; build type $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
"$BUILD_DIR/bench/issue_list_bench" "${1:-1000}" "${2:-50}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"

SERVER="$BUILD_DIR/backend/server" ISSUES="${LOAD_ISSUES:-1400}" SECONDS_PER_RUN="${LOAD_SECONDS:-10}" /usr/bin/python3 - <<'PY'
import json, os, re, shutil, signal, socket, subprocess, sys, tempfile, time

server, issues, seconds = os.environ["SERVER"], int(os.environ["ISSUES"]), int(os.environ["SECONDS_PER_RUN"])
home = tempfile.mkdtemp(prefix="qvbench-issues-")
project = os.path.join(home, "project")
os.makedirs(os.path.join(project, ".kelvory"))
os.makedirs(os.path.join(home, ".kelvory"))
stamp = "2026-01-01T00:00:00.000000+00:00"
reports = [{"id": "issue_20260101_000000_%03d_%d" % (i % 1000, i), "source": "verification", "category": "other",
            "severity": "warning", "title": "问题 %d" % i, "description": "d" * 200, "screenshots": [],
            "status": "analyzed", "fix_suggestion": "建议", "fix_mode": "immediate", "scheduled_at": None,
            "ai_analysis": {"root_cause": "原因"}, "feature_id": None, "context": {}, "created_at": stamp,
            "updated_at": stamp} for i in range(issues)]
with open(os.path.join(project, ".kelvory", "issue-reports.json"), "w") as f:
    json.dump({"reports": reports}, f, ensure_ascii=False, indent=2)
with open(os.path.join(home, ".kelvory", "projects.json"), "w") as f:
    json.dump({"p0": {"name": "bench", "path": project}}, f)

probe = socket.socket(); probe.bind(("127.0.0.1", 0)); port = probe.getsockname()[1]; probe.close()
env = {"HOME": home, "PATH": "/usr/bin:/bin", "KELVORY_PORT": str(port), "KELVORY_DESKTOP_LOG_DIR": os.path.join(home, "logs")}
url = "http://127.0.0.1:%d/api/issues/p0/issues" % port

def get(path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path).encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        return data

def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) / 1024

def wrk(clients, script=None):
    cmd = ["wrk", "-c%d" % clients, "-t2", "-d%ds" % seconds, "--latency", "--timeout", "10s"]
    if script: cmd += ["-s", script]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    unit = {"us": 0.001, "ms": 1.0, "s": 1000.0}
    lat = {p: float(v) * unit[u] for p, v, u in re.findall(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)}
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return lat, rps, (bad.group(1) if bad else "0"), (errors.group(1) if errors else "none")

mixed = os.path.join(home, "mixed.lua")
with open(mixed, "w") as f:
    f.write("""
local n = 0
request = function()
  n = n + 1
  if n %% 20 == 0 then
    local id = string.format("issue_20260101_000000_%%03d_%%d", (n %% %d) %% 1000, n %% %d)
    return wrk.format("PATCH", "/api/issues/p0/issues/" .. id, {["Content-Type"] = "application/json"},
                      '{"fix_suggestion": "建议 ' .. n .. '"}')
  end
  return wrk.format("GET", "/api/issues/p0/issues")
end
""" % (issues, issues))

proc = subprocess.Popen([server], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    start = time.monotonic()
    while True:
        try:
            if get("/readyz").startswith(b"HTTP/1.1 200"): break
        except OSError:
            pass
        if proc.poll() is not None: sys.exit("server exited with %d" % proc.returncode)
        if time.monotonic() - start > 20: sys.exit("server not ready after 20 s")
        time.sleep(0.01)
    first = get("/api/issues/p0/issues")
    body = json.loads(first.split(b"\r\n\r\n", 1)[1])
    assert body["total"] == issues, body.get("total")
    time.sleep(1.0)
    idle = rss_mb(proc.pid)
    lat, rps, bad, errors = wrk(50)
    print("GET /issues over %d issues, 50 clients, %d s: p50 %.1f ms, p99 %.1f ms, %.0f req/s, non-2xx %s, socket errors %s"
          % (issues, seconds, lat["50"], lat["99"], rps, bad, errors))
    lat2, rps2, bad2, errors2 = wrk(200, mixed)
    print("mixed (1 in 20 a PATCH), 200 clients, %d s: p50 %.1f ms, p99 %.1f ms, %.0f req/s, non-2xx %s, socket errors %s"
          % (seconds, lat2["50"], lat2["99"], rps2, bad2, errors2))
    time.sleep(2.0)
    after = rss_mb(proc.pid)
    print("RSS: idle after one list %.1f MB, after the load %.1f MB (%.2fx; goal <= 2x)" % (idle, after, after / idle))
    print("goals: GET p99 < 50 ms at 50 clients: %s; RSS within 2x: %s"
          % ("met" if lat["99"] < 50 else "NOT met", "met" if after <= 2 * idle else "NOT met"))
finally:
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
    shutil.rmtree(home, ignore_errors=True)
PY
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
