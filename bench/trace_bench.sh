#!/usr/bin/env bash
# Requests per second of a traced route against an untraced one, under wrk (-c50 -t2 -d5s):
# GET /healthz records no trace events, GET /readyz records two per request (started and
# completed, each request its own trace file). Both routes answer the same readiness record
# on the loop, so the difference is the cost of tracing. After the server stopped, the trace
# files are counted against the traced requests wrk saw answered.
# Target: the traced route at least half as fast as the untraced one, no event lost.
#
# Builds a Release (-O2) server in build-release, or takes the one SERVER names.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z "${SERVER:-}" ]]; then
  scripts/setup
  BUILD_DIR="${BUILD_DIR:-build-release}"
  JOBS="${JOBS:-4}"
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DQUORVANEL_BUILD_TESTS=OFF -DQUORVANEL_BUILD_DESKTOP=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j "$JOBS" --target server
  SERVER="$BUILD_DIR/backend/server"
fi

SERVER="$SERVER" exec /usr/bin/python3 - <<'PY'
import os, re, shutil, signal, socket, subprocess, sys, tempfile, time

server = os.environ["SERVER"]
home = tempfile.mkdtemp(prefix="qvtracebench-")
probe = socket.socket(); probe.bind(("127.0.0.1", 0)); port = probe.getsockname()[1]; probe.close()
logs = os.path.join(home, "logs")
env = {"HOME": home, "PATH": "/usr/bin:/bin", "KELVORY_PORT": str(port), "KELVORY_DESKTOP_LOG_DIR": logs,
       "LOG_LEVEL": "WARNING"}

def readyz_ok():
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            s.sendall(b"GET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(4096):
                data += chunk
            return re.search(rb'"status":\s*"ready"', data) is not None
    except OSError:
        return False

def run_wrk(path):
    out = subprocess.run(["wrk", "-c50", "-t2", "-d5s", "http://127.0.0.1:%d%s" % (port, path)],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, total, int(bad.group(1)) if bad else 0

proc = subprocess.Popen([server], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    start = time.monotonic()
    while not readyz_ok():
        if proc.poll() is not None:
            sys.exit("server exited with %d" % proc.returncode)
        if time.monotonic() - start > 10:
            sys.exit("server not ready after 10 s")
        time.sleep(0.01)
    results = {}
    for path in ("/healthz", "/readyz", "/healthz", "/readyz"):
        rps, total, bad = run_wrk(path)
        best = results.get(path)
        results[path] = (max(rps, best[0]) if best else rps, (best[1] if best else 0) + total,
                         (best[2] if best else 0) + bad)
finally:
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()

# Each traced request has a file of its own with two lines (the probes of readyz_ok too).
files = lines = 0
traces = os.path.join(logs, "traces")
for day in os.listdir(traces) if os.path.isdir(traces) else []:
    for entry in os.scandir(os.path.join(traces, day)):
        files += 1
        with open(entry.path, "rb") as f:
            lines += f.read().count(b"\n")
shutil.rmtree(home, ignore_errors=True)

untraced, traced = results["/healthz"][0], results["/readyz"][0]
answered = results["/readyz"][1]
print("GET /healthz (untraced)  %8.0f req/s (best of 2)" % untraced)
print("GET /readyz  (traced)    %8.0f req/s (best of 2), %.0f%% of untraced (target >= 50%%)"
      % (traced, 100.0 * traced / untraced))
print("trace files %d, events %d for %d traced requests answered (%d events expected at least)"
      % (files, lines, answered, 2 * answered))
if results["/healthz"][2] or results["/readyz"][2]:
    print("non-2xx responses: healthz %d, readyz %d" % (results["/healthz"][2], results["/readyz"][2]))
PY
