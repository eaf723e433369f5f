#!/usr/bin/env bash
# The server beside a FastAPI + uvicorn peer serving /healthz and /readyz (bench/peer_app.py,
# Debian's python3-fastapi and python3-uvicorn), in alternating rounds, both pinned to the same
# cores: the time from process start to the first HTTP 200 of /readyz (and the CPU time the
# process ran until then, which other load on the machine changes less), the idle resident
# memory one second after ready (with the server's /proc/<pid>/smaps totals by mapping), and
# GET /healthz requests per second under wrk (-c50 -t2, pinned to other cores) with the resident
# memory after that load. Then, from one
# start with LOG_LEVEL=DEBUG, the time of each part of the application's assembly and of each
# start-up step, and the time the bare executable takes from exec to the end of main().
# Goals: ready <= 40 ms, idle RSS <= 14 MB.
# Arguments (optional): rounds (5), seconds per wrk run (5).
# SERVER_CPUS (default 2,3), WRK_CPUS (default 4,5), BUILD_DIR (default build-release);
# BASELINE=<another server executable> (an earlier build) joins the rounds as a third process.
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS="${1:-5}"
SECONDS_PER_RUN="${2:-5}"
source bench/bench_build.sh
bench_build server
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; build type $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD_DIR/CMakeCache.txt" | cut -d= -f2)"
SERVER="$BUILD_DIR/backend/server" BASELINE="${BASELINE:-}" PEER="$PWD/bench/peer_app.py" ROUNDS="$ROUNDS" DURATION="$SECONDS_PER_RUN" \
  SERVER_CPUS="${SERVER_CPUS:-2,3}" WRK_CPUS="${WRK_CPUS:-4,5}" exec /usr/bin/python3 - <<'PY'
import collections, os, re, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

server, peer, baseline = os.environ["SERVER"], os.environ["PEER"], os.environ["BASELINE"]
kinds = ["server", "peer"] + (["baseline"] if baseline else [])
rounds, duration = int(os.environ["ROUNDS"]), os.environ["DURATION"]
server_cpus, wrk_cpus = os.environ["SERVER_CPUS"], os.environ["WRK_CPUS"]

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
    return port

def readyz_ok(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2) as s:
            s.sendall(b"GET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

def smaps_by_mapping(pid):
    by = collections.defaultdict(lambda: [0, 0])
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+$", parts[0]):
                name = parts[5].rsplit("/", 1)[-1] if len(parts) > 5 else "[anonymous]"
            elif parts[0] == "Rss:":
                by[name][0] += int(parts[1])
            elif parts[0] == "Anonymous:":
                by[name][1] += int(parts[1])
    return by

def start(kind, port, home, extra_env=None):
    env = {"HOME": home, "PATH": "/usr/bin:/bin"}
    if kind in ("server", "baseline"):
        env.update({"KELVORY_PORT": str(port), "KELVORY_DESKTOP_LOG_DIR": os.path.join(home, "logs")})
        cmd = [server if kind == "server" else baseline]
    else:
        cmd = ["/usr/bin/python3", peer, str(port)]
    env.update(extra_env or {})
    t0 = time.monotonic()
    proc = subprocess.Popen(["taskset", "-c", server_cpus] + cmd, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    while not readyz_ok(port):
        if proc.poll() is not None:
            sys.exit("%s exited with %d" % (kind, proc.returncode))
        if time.monotonic() - t0 > 20:
            sys.exit("%s not ready after 20 s" % kind)
        time.sleep(0.0005)
    return proc, (time.monotonic() - t0) * 1000, cpu_ms(proc.pid)

def cpu_ms(pid):
    """The CPU time the process's threads have run so far (scheduler statistics, in ms)."""
    total = 0
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
    except OSError:
        pass
    return total / 1e6

def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()

def one_round(kind):
    home = tempfile.mkdtemp(prefix="qvstart-")
    port = free_port()
    proc, ready_ms, ready_cpu = start(kind, port, home)
    try:
        time.sleep(1.0)
        with open("/proc/%d/status" % proc.pid) as f:
            status = f.read()
        rss = {k: int(re.search(k + r":\s+(\d+)", status).group(1)) for k in ("VmRSS", "RssAnon", "RssFile")}
        maps = smaps_by_mapping(proc.pid) if kind != "peer" else None
        out = subprocess.run(["taskset", "-c", wrk_cpus, "wrk", "-c50", "-t2", "-d%ss" % duration,
                              "http://127.0.0.1:%d/healthz" % port], capture_output=True, text=True, check=True).stdout
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        with open("/proc/%d/status" % proc.pid) as f:
            loaded_kb = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
        return {"ready": ready_ms, "cpu": ready_cpu, "rss": rss, "rps": rps, "maps": maps, "loaded": loaded_kb}
    finally:
        stop(proc)
        shutil.rmtree(home, ignore_errors=True)

results = {kind: [] for kind in kinds}
for r in range(rounds):
    for kind in kinds if r % 2 == 0 else kinds[::-1]:
        results[kind].append(one_round(kind))

def span(values, fmt):
    return "%s-%s (median %s)" % (fmt % min(values), fmt % max(values), fmt % statistics.median(values))

for kind in kinds:
    rs = results[kind]
    print("%-8s ready %s ms (CPU until ready %s ms) | idle RSS %s MB (anonymous %s, file %s) | GET /healthz %s req/s, RSS after it %s MB" % (
        kind, span([x["ready"] for x in rs], "%.1f"), span([x["cpu"] for x in rs], "%.1f"), span([x["rss"]["VmRSS"] / 1024 for x in rs], "%.1f"),
        "%.1f" % statistics.median(x["rss"]["RssAnon"] / 1024 for x in rs),
        "%.1f" % statistics.median(x["rss"]["RssFile"] / 1024 for x in rs), span([x["rps"] for x in rs], "%.0f"),
        "%.1f" % statistics.median(x["loaded"] / 1024 for x in rs)))
s, p = results["server"], results["peer"]
print("ratios: ready %.1fx, idle RSS %.2fx, /healthz %.1fx (medians)" % (
    statistics.median(x["ready"] for x in p) / statistics.median(x["ready"] for x in s),
    statistics.median(x["rss"]["VmRSS"] for x in p) / statistics.median(x["rss"]["VmRSS"] for x in s),
    statistics.median(x["rps"] for x in s) / statistics.median(x["rps"] for x in p)))

for kind in [k for k in kinds if k != "peer"]:
    print("\n%s /proc/<pid>/smaps one second after ready (last round), kB resident / anonymous:" % kind)
    maps = results[kind][-1]["maps"]
    for name, (rss, anon) in sorted(maps.items(), key=lambda kv: -kv[1][0])[:12]:
        print("  %7d %7d  %s" % (rss, anon, name))
    print("  %7d %7d  all %d mappings" % (sum(v[0] for v in maps.values()), sum(v[1] for v in maps.values()), len(maps)))

home = tempfile.mkdtemp(prefix="qvstart-")
proc, ready_ms, _ = start("server", free_port(), home, {"LOG_LEVEL": "DEBUG"})
stop(proc)
print("\none start with LOG_LEVEL=DEBUG (ready after %.1f ms):" % ready_ms)
with open(os.path.join(home, "logs", "app.log"), encoding="utf-8") as f:
    for line in f:
        m = re.search(r"\]: (application assembled in .*|start-up step \S+ done in .*)$", line)
        if m:
            print("  " + m.group(1))
shutil.rmtree(home, ignore_errors=True)
times = []
for _ in range(10):
    t0 = time.monotonic()
    subprocess.run(["taskset", "-c", server_cpus, server, "--end-agents-of"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    times.append((time.monotonic() - t0) * 1000)
print("exec to the end of main() of the bare executable (taskset included): %s ms" % span(times, "%.1f"))
PY
