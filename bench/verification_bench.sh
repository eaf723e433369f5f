#!/usr/bin/env bash
# The stage gate's security scan and scope check on large generated projects, built at -O2 in
# build-release:
#  - a tree of 20,000 source files (about 100 MB; a few findings) scanned by the check and,
#    side by side, by `grep -rP` with the same four patterns on the same folders and
#    extensions (target: the check within 2x of grep);
#  - the same tree at half and full size (linear time shows as times that double);
#  - one 50 MB minified file whose over-long lines take the not-scanned path;
#  - the scope check of a git repository with 10,000 changed files.
# The trees are generated under /tmp and removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build verification_bench
BENCH="$BUILD_DIR/bench/verification_bench"
WORK="$(mktemp -d /tmp/qv-verification-bench.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

python3 - "$WORK" <<'PY'
import os, random, sys
work = sys.argv[1]
random.seed(7)
exts = ["py", "ts", "tsx", "js", "jsx"]
line = "    const value = compute(items[index], options.limit) + offset; // 数据 处理\n"
def tree(root, files, size):
    for i in range(files):
        folder = os.path.join(root, "backend" if i % 2 else "frontend/src", "m%03d" % (i % 200))
        os.makedirs(folder, exist_ok=True)
        ext = exts[i % len(exts)]
        body = [line] * (size // len(line.encode()))
        if i % 997 == 0:
            body.insert(len(body) // 2, "    result = eval(expr)\n")
        with open(os.path.join(folder, "f%05d.%s" % (i, ext)), "w") as f:
            f.writelines(body)
tree(os.path.join(work, "half"), 10000, 5000)
tree(os.path.join(work, "full"), 20000, 5000)
# One minified file of 50 MB: lines of 2 MB, over the 1 MiB line bound.
mini = os.path.join(work, "mini", "frontend", "src")
os.makedirs(mini)
with open(os.path.join(mini, "bundle.min.js"), "w") as f:
    chunk = "var a=function(b){return b+1};" * 1000
    for _ in range(25):
        f.write(chunk * (2 * 1024 * 1024 // len(chunk)) + "\n")
PY
du -sh "$WORK/full" "$WORK/mini" | sed 's/^/size /'

P1='f["'"'"'].*(?:SELECT\s+.+\s+FROM|INSERT\s+INTO|UPDATE\s+.+\s+SET|DELETE\s+FROM|DROP\s+TABLE).*\{'
P2='(?:secret|password|api_key|token)\s*=\s*["'"'"'][A-Za-z0-9_\-]{16,}["'"'"']'
P3='(?<!["'"'"'])(?<!r["'"'"'])\beval\s*\('
P4='dangerouslySetInnerHTML|\.innerHTML\s*='
grep_all() {
  local root="$1"
  cd "$root"
  grep -rcP -i "$P1" --include='*.py' frontend/src backend >/dev/null || true
  grep -rcP -i "$P2" --include='*.py' --include='*.ts' --include='*.tsx' --include='*.js' --include='*.jsx' frontend/src backend >/dev/null || true
  grep -rcP "$P3" --include='*.py' --include='*.ts' --include='*.tsx' --include='*.js' --include='*.jsx' frontend/src backend >/dev/null || true
  grep -rcP "$P4" --include='*.ts' --include='*.tsx' --include='*.js' --include='*.jsx' frontend/src backend >/dev/null || true
  cd - >/dev/null
}
cat "$WORK"/full/*/*/* "$WORK"/full/frontend/src/*/* >/dev/null 2>&1 || true  # warm the page cache
for run in 1 2 3; do
  for size in half full; do
    "$BENCH" scan "$WORK/$size" | head -1 | sed "s/^/$size check   /"
    s=$(date +%s%N); grep_all "$WORK/$size"; e=$(date +%s%N)
    echo "$size grep -rP $(( (e - s) / 1000000 )) ms (4 patterns)"
  done
done
"$BENCH" scan "$WORK/mini"

# 10,000 changed files in a git repository: 5,000 tracked and modified, 5,000 untracked; a
# tenth of them outside the scope.
REPO="$WORK/repo"
mkdir -p "$REPO"
python3 - "$REPO" <<'PY'
import os, sys
repo = sys.argv[1]
for i in range(5000):
    d = os.path.join(repo, "src", "in" if i % 10 else "out", "d%02d" % (i % 50))
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, "t%05d.ts" % i), "w").write("a\n")
PY
git -C "$REPO" init -q
git -C "$REPO" add -A
git -C "$REPO" -c user.name=b -c user.email=b@example.invalid commit -qm base
python3 - "$REPO" <<'PY'
import os, sys
repo = sys.argv[1]
for root, _, files in os.walk(os.path.join(repo, "src")):
    for f in files:
        open(os.path.join(root, f), "a").write("b\n")
for i in range(5000):
    d = os.path.join(repo, "src", "in" if i % 10 else "out", "新%02d" % (i % 50))
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, "u%05d.ts" % i), "w").write("c\n")
PY
for run in 1 2 3; do "$BENCH" scope "$REPO" | head -2; done
