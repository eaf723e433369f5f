#!/usr/bin/env bash
# Figures of the framework at its limits, on the built `server` (and the test-route program
# http_fixture_server) with a temporary HOME:
#   1. stop with 2,000 GET /health queued on the pool: exit status and time from SIGTERM to exit
#      (target: 0 within 6 s);
#   2. stop with one handler that never returns: the same (target: 0 within 6 s);
#   3. descriptor exhaustion with 1,100 slow connections (a partial request each), alone and
#      with one client that reconnects as fast as it can, for 8 s: (a) the open-file limit at 1024 from
#      the start, (b) cut to 1024 while running; server CPU time, bytes the server wrote (its
#      log, with rotation) and the lines app.log and its backups kept (target: CPU far below
#      100%, at most a line a second).
#   4. 3,000 GET /health whose clients close right after sending: how long the next /health
#      waits for its answer (target: well under a second).
# SERVER and FIXTURE name other builds (for example one of an earlier commit, to compare).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
SERVER="${SERVER:-$BUILD_DIR/backend/server}"
FIXTURE="${FIXTURE:-$BUILD_DIR/tests/backend/http/http_fixture_server}"
if [ ! -x "$SERVER" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=CI >/dev/null
  cmake --build "$BUILD_DIR" -j "${JOBS:-4}" --target server http_fixture_server
fi

SERVER="$SERVER" FIXTURE="$FIXTURE" exec /usr/bin/python3 - <<'PY'
import os, re, resource, signal, socket, subprocess, tempfile, threading, time

server, fixture = os.environ["SERVER"], os.environ["FIXTURE"]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
tick = os.sysconf("SC_CLK_TCK")

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def start(cmd, port=None, prefix=()):
    home = tempfile.mkdtemp(prefix="qvframe-")
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "KELVORY_DESKTOP_LOG_DIR": os.path.join(home, "logs"),
           "LOG_LEVEL": "WARNING"}
    if port: env["KELVORY_PORT"] = str(port)
    out = open(os.path.join(home, "stdout.txt"), "w")  # a pipe nobody reads would block the server
    proc = subprocess.Popen(list(prefix) + [cmd], env=env, stdout=out, stderr=subprocess.DEVNULL)
    return proc, home

def wait_port(port, proc):
    for _ in range(1000):
        if proc.poll() is not None: raise SystemExit("server exited with %d" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close(); return
        except OSError:
            time.sleep(0.01)
    raise SystemExit("server not listening")

def sockets_of(pid):
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"): n += 1
        except OSError:
            pass
    return n

def stop_timed(proc):
    t = time.monotonic(); proc.send_signal(signal.SIGTERM)
    try:
        code = proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill(); proc.wait(); return "still running after 20 s (killed)", 20.0
    return code, time.monotonic() - t

def cpu(pid):
    f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tick

def written(pid):
    for line in open("/proc/%d/io" % pid):
        if line.startswith("wchar:"): return int(line.split()[1])
    return 0

def log_of(home):
    # app.log and its rotated predecessors, oldest first
    folder = os.path.join(home, "logs")
    names = sorted((n for n in os.listdir(folder) if n.startswith("app.log")) if os.path.isdir(folder) else [],
                   key=lambda n: -int(n.rsplit(".", 1)[1]) if n[-1].isdigit() else 0)
    return b"".join(open(os.path.join(folder, n), "rb").read() for n in names)

# 1. Stop with 2,000 queued requests.
port = free_port()
proc, home = start(server, port)
wait_port(port, proc)
clients = []
for _ in range(2000):
    c = socket.create_connection(("127.0.0.1", port)); c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"); clients.append(c)
deadline = time.monotonic() + 10
while sockets_of(proc.pid) < 2000 and time.monotonic() < deadline: time.sleep(0.05)
code, took = stop_timed(proc)
for c in clients: c.close()
print("stop, 2000 requests queued:   exit status %s after %.2f s (target 0 within 6 s)" % (code, took))

# 2. Stop with a handler that never returns.
if os.path.exists(fixture):
    proc, home = start(fixture)
    port = None
    for _ in range(1000):
        m = re.search(r"listening (\d+)\n", open(os.path.join(home, "stdout.txt")).read())
        if m: port = int(m.group(1)); break
        time.sleep(0.01)
    c = socket.create_connection(("127.0.0.1", port)); c.sendall(b"GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n")
    time.sleep(0.3)
    code, took = stop_timed(proc)
    c.close()
    print("stop, one handler stuck:      exit status %s after %.2f s (target 0 within 6 s)" % (code, took))

# 3. Descriptor exhaustion.
def exhaust(label, at_start, reconnecting):
    port = free_port()
    prefix = ("prlimit", "--nofile=1024:1024") if at_start else ()
    proc, home = start(server, port, prefix)
    wait_port(port, proc)
    if not at_start:
        subprocess.run(["prlimit", "--pid", str(proc.pid), "--nofile=1024:1024"], check=True)
    before_log = len(log_of(home))
    slow = []
    for _ in range(1100):
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=2); c.sendall(b"GET /health HTTP/1.1\r\n"); slow.append(c)
        except OSError:
            pass
    stop = threading.Event()
    def reconnect():
        while not stop.is_set():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            except OSError:
                pass
    storm = threading.Thread(target=reconnect)
    if reconnecting: storm.start()
    c0, w0, t0 = cpu(proc.pid), written(proc.pid), time.monotonic()
    time.sleep(8)
    used, wrote, span = cpu(proc.pid) - c0, written(proc.pid) - w0, time.monotonic() - t0
    stop.set()
    if reconnecting: storm.join()
    added = log_of(home)[before_log:]
    lines = added.count(b"\n")
    accept_lines = added.count(b"accept failed")
    for c in slow: c.close()
    code, _ = stop_timed(proc)
    print("1100 slow connections%s, %s: CPU %.0f%% over %.0f s, %d bytes written,"
          " log kept +%d lines (%d 'accept failed'), exit %s"
          % (" + a reconnecting client" if reconnecting else "", label, 100 * used / span, span, wrote, lines,
             accept_lines, code))

for reconnecting in (False, True):
    exhaust("limit 1024 from start", True, reconnecting)
    exhaust("limit cut to 1024", False, reconnecting)

# 4. Abandoned requests.
port = free_port()
proc, home = start(server, port)
wait_port(port, proc)
for _ in range(3000):
    c = socket.create_connection(("127.0.0.1", port)); c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"); c.close()
t = time.monotonic()
c = socket.create_connection(("127.0.0.1", port), timeout=60)
c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
status = c.recv(12).decode(errors="replace")
took = time.monotonic() - t
c.close()
stop_timed(proc)
print("3000 abandoned /health:       the next answered (%s) after %.2f s" % (status, took))

PY
