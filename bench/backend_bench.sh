#!/usr/bin/env bash
# Builds a Release (-O2) server in build-release, starts it with a temporary HOME and reports:
# the time from process start to the first HTTP 200 of /readyz, the idle resident memory (and
# its anonymous and file-backed parts), and GET /healthz requests per second under wrk (-c50
# -t2 -d5s).
# Targets: ready < 100 ms, idle RSS < 20 MB, >= 20000 req/s.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
BUILD_DIR="${BUILD_DIR:-build-release}"
JOBS="${JOBS:-4}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DQUORVANEL_BUILD_TESTS=OFF -DQUORVANEL_BUILD_DESKTOP=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target server

SERVER="$BUILD_DIR/backend/server" exec /usr/bin/python3 - <<'PY'
import os, re, signal, socket, subprocess, sys, tempfile, time

server = os.environ["SERVER"]
home = tempfile.mkdtemp(prefix="qvbench-")
probe = socket.socket(); probe.bind(("127.0.0.1", 0)); port = probe.getsockname()[1]; probe.close()
env = {"HOME": home, "PATH": "/usr/bin:/bin", "KELVORY_PORT": str(port),
       "KELVORY_DESKTOP_LOG_DIR": os.path.join(home, "logs")}

def readyz_ok():
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2) as s:
            s.sendall(b"GET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

start = time.monotonic()
proc = subprocess.Popen([server], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    while not readyz_ok():
        if proc.poll() is not None:
            sys.exit("server exited with %d" % proc.returncode)
        if time.monotonic() - start > 10:
            sys.exit("server not ready after 10 s")
        time.sleep(0.0005)
    ready_ms = (time.monotonic() - start) * 1000
    time.sleep(1.0)
    with open("/proc/%d/status" % proc.pid) as f:
        status = f.read()
    rss_kb, anon_kb, file_kb = (int(re.search(k + r":\s+(\d+)", status).group(1)) for k in ("VmRSS", "RssAnon", "RssFile"))
    out = subprocess.run(["wrk", "-c50", "-t2", "-d5s", "http://127.0.0.1:%d/healthz" % port],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    print(out.strip())
    print()
    print("ready after      %7.1f ms   (target < 100 ms)" % ready_ms)
    print("idle RSS         %7.1f MB   (target < 20 MB; anonymous %.1f MB, file pages %.1f MB)" %
          (rss_kb / 1024, anon_kb / 1024, file_kb / 1024))
    print("GET /healthz     %7.0f req/s (target >= 20000)%s" % (rps, "  non-2xx: " + errors.group(1) if errors else ""))
finally:
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
PY
