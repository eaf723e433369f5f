#!/usr/bin/env bash
# Starts the built quorvanel-desktop under Xvfb with a temporary data folder, waits until it has
# navigated to its backend, then ends the host with SIGTERM (as a session's log-out does) or
# kills it with SIGKILL, and reports how long the backend outlives the host: the time from the
# signal to the end of the backend process, over RUNS starts per signal (default 5).
# Targets: < 6 s after SIGTERM (the host stops its backend: SIGTERM, up to 5 s, then SIGKILL),
# < 2 s after SIGKILL (the backend's parent-death signal starts its own stop).
# Uses the build in BUILD_DIR (default build); build it first (scripts/test or cmake --build).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
HOST="$BUILD_DIR/desktop/quorvanel-desktop"
if [ ! -x "$HOST" ] || [ ! -x "$BUILD_DIR/desktop/backend-dist/server" ]; then
  echo "no built host in $BUILD_DIR/desktop (build it first)" >&2
  exit 1
fi
SCRIPT=$(cat <<'PY'
import json, os, signal, shutil, statistics, subprocess, sys, tempfile, time

host = os.environ["QV_BENCH_HOST"]
runs = int(os.environ.get("RUNS", "5"))

def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            st = f.read()
    except FileNotFoundError:
        return True
    return st[st.rfind(")") + 2] == "Z"  # a zombie has ended

def one(sig):
    root = tempfile.mkdtemp(prefix="qvbench-host-")
    data = os.path.join(root, "data")
    app = os.path.join(data, "com.kelvory.desktop")
    env = dict(os.environ, XDG_DATA_HOME=data, HOME=os.path.join(root, "home"),
               WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1", LIBGL_ALWAYS_SOFTWARE="1")
    proc = subprocess.Popen([host], env=env, cwd=root,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = os.path.join(app, "logs", "desktop-host.log")
    try:
        deadline = time.monotonic() + 90
        while True:
            try:
                with open(log, encoding="utf-8", errors="replace") as f:
                    if "[INFO] navigated to backend" in f.read():
                        break
            except FileNotFoundError:
                pass
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError("the host did not reach its backend; see " + log)
            time.sleep(0.1)
        with open(os.path.join(app, "backend-selected-port.json")) as f:
            backend = json.load(f)["pid"]
        sent = time.monotonic()
        proc.send_signal(sig)
        while not gone(backend) and time.monotonic() - sent < 20:
            time.sleep(0.002)
        ms = (time.monotonic() - sent) * 1000
        if not gone(backend):
            os.kill(backend, signal.SIGKILL)
            ms = float("inf")
        status = proc.wait(20)
        return ms, status
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(root, ignore_errors=True)

for sig, limit in ((signal.SIGTERM, 6000), (signal.SIGKILL, 2000)):
    times, statuses = [], set()
    for _ in range(runs):
        ms, status = one(sig)
        times.append(ms)
        statuses.add(status)
    print(f"{sig.name}: backend gone after min {min(times):.0f} ms, median "
          f"{statistics.median(times):.0f} ms, max {max(times):.0f} ms over {runs} runs "
          f"(target < {limit} ms); host exit status {sorted(statuses)}")
PY
)
QV_BENCH_HOST="$(realpath "$HOST")" exec /usr/bin/xvfb-run -a -s '-screen 0 1600x1100x24 -nolisten tcp' \
  /usr/bin/python3 -c "$SCRIPT"
