#!/usr/bin/env bash
# The git status and diff routes on a repository of 50,000 files with 1,000 changes (400
# modified, 300 staged, 300 untracked), side by side with `git status --porcelain` on the same
# tree. Builds the server in BUILD_DIR (default build, the CI build type), starts it with a
# temporary HOME in which the repository (under /tmp) is a registered project, and prints the
# median and best of RUNS calls (default 15) of each; the repository and HOME are removed at the
# end.
# Target: each route within 1.5x of `git status --porcelain`.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
JOBS="${JOBS:-3}"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=CI >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target server >/dev/null

SERVER="$BUILD_DIR/backend/server" RUNS="${RUNS:-15}" exec /usr/bin/python3 - <<'PY'
import json, os, shutil, signal, socket, statistics, subprocess, sys, tempfile, time

server, runs = os.environ["SERVER"], int(os.environ["RUNS"])
work = tempfile.mkdtemp(prefix="qv-git-bench-", dir="/tmp")
home, repo = os.path.join(work, "home"), os.path.join(work, "repo")
os.makedirs(os.path.join(home, ".kelvory"))
genv = dict(os.environ, HOME=home, GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@x", GIT_COMMITTER_NAME="b",
            GIT_COMMITTER_EMAIL="b@x", LC_ALL="C")

def git(*args):
    subprocess.run(["git", *args], cwd=repo, env=genv, check=True, stdout=subprocess.DEVNULL)

proc = None
try:
    os.makedirs(repo)
    git("init", "-q", "-b", "main")
    for d in range(500):
        folder = os.path.join(repo, "src", "d%03d" % d)
        os.makedirs(folder)
        for f in range(100):
            with open(os.path.join(folder, "f%03d.txt" % f), "w") as out:
                out.write("line %d %d\n" % (d, f))
    with open(os.path.join(repo, ".gitignore"), "w") as out:
        out.write("*.log\nbuild/\n")
    git("add", "-A")
    git("commit", "-q", "-m", "base")
    for i in range(400):
        with open(os.path.join(repo, "src", "d%03d" % (i % 500), "f%03d.txt" % (i // 500 + 10)), "a") as out:
            out.write("changed\n")
    for i in range(300):
        path = os.path.join(repo, "src", "d%03d" % (i % 500), "f%03d.txt" % (i // 500 + 50))
        with open(path, "a") as out:
            out.write("staged\n")
        git("add", os.path.relpath(path, repo))
    for i in range(300):
        with open(os.path.join(repo, "src", "d%03d" % (i % 500), "new%03d.txt" % i), "w") as out:
            out.write("new\n")
    files = int(subprocess.run(["git", "ls-files"], cwd=repo, env=genv, capture_output=True, text=True).stdout.count("\n"))
    with open(os.path.join(home, ".kelvory", "projects.json"), "w") as out:
        json.dump({"p1": {"name": "bench", "path": repo, "description": ""}}, out)

    probe = socket.socket(); probe.bind(("127.0.0.1", 0)); port = probe.getsockname()[1]; probe.close()
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "KELVORY_PORT": str(port), "KELVORY_DESKTOP_LOG_DIR": os.path.join(home, "logs")}
    proc = subprocess.Popen([server], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def get(path):
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port)).encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(head.decode(errors="replace"))
        return body

    deadline = time.monotonic() + 20
    while True:
        try:
            get("/readyz"); break
        except (OSError, RuntimeError):
            if time.monotonic() > deadline or proc.poll() is not None:
                sys.exit("server not ready")
            time.sleep(0.05)

    diff = json.loads(get("/api/projects/p1/git-diff"))
    counts = {k: len(diff[k]) for k in ("staged", "unstaged", "untracked")}
    status = json.loads(get("/api/projects/p1/git-status"))
    assert status["has_uncommitted_changes"] is True, status

    def timed(fn):
        fn()  # warm the caches
        samples = []
        for _ in range(runs):
            t = time.monotonic(); fn(); samples.append((time.monotonic() - t) * 1000)
        return statistics.median(samples), min(samples)

    porcelain = timed(lambda: subprocess.run(["git", "status", "--porcelain"], cwd=repo, env=genv,
                                             check=True, stdout=subprocess.DEVNULL))
    route_diff = timed(lambda: get("/api/projects/p1/git-diff"))
    route_status = timed(lambda: get("/api/projects/p1/git-status"))
    print("repository: %d tracked files; changes %s" % (files, counts))
    print("%-30s %9s %9s %7s" % ("", "median ms", "best ms", "ratio"))
    for name, (med, best) in (("git status --porcelain", porcelain), ("GET .../git-diff", route_diff),
                              ("GET .../git-status", route_status)):
        print("%-30s %9.1f %9.1f %6.2fx" % (name, med, best, med / porcelain[0]))
    print("target: each route within 1.50x of git status --porcelain")
finally:
    if proc is not None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
    shutil.rmtree(work, ignore_errors=True)
PY
