#!/usr/bin/env bash
# Builds bench/ws_backpressure_bench at -O2 in build-release, connects one WebSocket client
# that completes the handshake and then reads nothing, and reports the server's resident
# memory (current and peak) for a few seconds while the route floods that client; then the
# client starts reading and the script reports how the server ended the connection.
# Argument (optional): the flood limit in MiB (default 1024).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build ws_backpressure_bench

BENCH="$BUILD_DIR/bench/ws_backpressure_bench" LIMIT_MIB="${1:-1024}" exec /usr/bin/python3 - <<'PY'
import base64, os, re, signal, socket, struct, subprocess, sys, tempfile, time

home = tempfile.mkdtemp(prefix="qvbench-")
proc = subprocess.Popen([os.environ["BENCH"], os.environ["LIMIT_MIB"]], stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL, text=True, env={"HOME": home, "PATH": "/usr/bin:/bin"})

def memory_mb():
    with open("/proc/%d/status" % proc.pid) as f:
        status = f.read()
    field = lambda name: int(re.search(name + r":\s+(\d+)", status).group(1)) / 1024
    return field("VmRSS"), field("VmHWM")

def read_frame(sock):
    def exact(n):
        out = b""
        while len(out) < n:
            part = sock.recv(n - len(out))
            if not part:
                raise EOFError
            out += part
        return out
    b0, b1 = exact(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", exact(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", exact(8))[0]
    return b0 & 0x0F, bool(b0 & 0x80), exact(n)

try:
    port = int(proc.stdout.readline().split()[1])
    idle_rss, _ = memory_mb()
    sock = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET /ws/flood HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)  # byte by byte: nothing after the handshake is read
    assert head.startswith(b"HTTP/1.1 101"), head
    print("server idle RSS %.1f MB; client connected and reads nothing" % idle_rss)
    start = time.monotonic()
    for _ in range(10):
        time.sleep(0.5)
        rss, peak = memory_mb()
        print("  %4.1f s: RSS %7.1f MB, peak %7.1f MB" % (time.monotonic() - start, rss, peak))
    print("server says: " + proc.stdout.readline().strip())
    # Now read: count the messages that still arrive and the close frame, if any.
    sock.settimeout(10)
    messages, data, ending = 0, 0, "the connection stayed open"
    try:
        while True:
            opcode, fin, payload = read_frame(sock)
            if opcode == 0x8:
                code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 0
                ending = "close frame %d" % code
                break
            if opcode in (0x0, 0x1, 0x2):
                messages += fin
                data += len(payload)
    except EOFError:
        ending = "TCP closed without a close frame"
    except socket.timeout:
        pass
    print("client then read %d messages (%.1f MiB) and got: %s" % (messages, data / 2**20, ending))
    print("peak server RSS %.1f MB" % memory_mb()[1])
finally:
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
PY
