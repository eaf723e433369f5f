#!/usr/bin/env bash
# Cold build of the whole tree (backend, desktop host, tests) with the CI build type, in a
# temporary folder, and what it cost:
#   - wall time and CPU time (user + system of every process of the build),
#   - compile seconds: the compile steps of .ninja_log added up (on an idle machine, CPU-seconds),
#   - the ten slowest steps,
#   - the ccache hit rate of a second clone: one copy of the tree is built into an empty private
#     cache, a second copy in another folder is built after it, and its hits are counted.
# The cold build runs with ccache off; the two cache builds use a private CCACHE_DIR, so neither
# the user's cache nor their CCACHE_* settings change the figures (the build sets its own).
#
# Usage: bench/build_time.sh [-j JOBS] [--source DIR] [--rev REV] [--quick] [--no-cold] [--no-cache] [--keep]
#   -j JOBS       parallel jobs (default 4; say which when you quote the figures)
#   --source DIR  the tree to measure (default: this one); its tracked and untracked, not ignored
#                 files are copied as they are in the working tree
#   --rev REV     measure commit REV of the source repository instead of its working tree
#   --quick       two builds instead of three: the cold build runs through ccache into the empty
#                 private cache (a cache miss costs a little more than no ccache) and is the
#                 first clone of the cache measurement
#   --no-cold     skip the cold build        --no-cache  skip the second-clone cache measurement
#   --keep        keep the temporary folder (printed at the end)
set -euo pipefail

JOBS=4
SOURCE="$(cd "$(dirname "$0")/.." && pwd)"
REV=""
COLD=1
CACHE=1
QUICK=0
KEEP=0
while [ $# -gt 0 ]; do
  case "$1" in
    -j) JOBS="$2"; shift 2 ;;
    -j*) JOBS="${1#-j}"; shift ;;
    --source) SOURCE="$(cd "$2" && pwd)"; shift 2 ;;
    --rev) REV="$2"; shift 2 ;;
    --quick) QUICK=1; shift ;;
    --no-cold) COLD=0; shift ;;
    --no-cache) CACHE=0; shift ;;
    --keep) KEEP=1; shift ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

WORK="$(mktemp -d /tmp/qv-build-time.XXXXXX)"
cleanup() {
  if [ "$KEEP" = 1 ]; then echo "kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# The figures must not depend on the caller's ccache settings: the build sets what it needs.
unset CCACHE_BASEDIR CCACHE_SLOPPINESS CCACHE_DIR CCACHE_NOHASHDIR CCACHE_DISABLE CCACHE_CONFIGPATH

# copy_tree <dest>: the tree to measure, at a path of its own.
copy_tree() {
  local dest="$1"
  mkdir -p "$dest"
  if [ -n "$REV" ]; then
    git -C "$SOURCE" archive --format=tar "$REV" | tar -x -C "$dest"
  else
    (cd "$SOURCE" && git ls-files -z --cached --others --exclude-standard \
       | tar --null -T - -c --ignore-failed-read 2>/dev/null) | tar -x -C "$dest"
  fi
}

# build <tree> <label>: configure and build <tree>/build; prints wall and CPU time.
build() {
  local tree="$1" label="$2"
  cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=CI >"$WORK/$label.configure.log" 2>&1 \
    || { cat "$WORK/$label.configure.log"; exit 1; }
  local start end
  start=$(date +%s.%N)
  local TIMEFORMAT="%U %S"
  local cpu
  cpu=$( { time cmake --build "$tree/build" -j "$JOBS" >"$WORK/$label.build.log" 2>&1; } 2>&1 ) \
    || { tail -40 "$WORK/$label.build.log"; exit 1; }
  end=$(date +%s.%N)
  python3 - "$start" "$end" "$cpu" "$label" <<'PY'
import sys
start, end, cpu, label = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3].split(), sys.argv[4]
print(f"{label}: wall {end - start:.1f} s, CPU (user+sys) {float(cpu[0]) + float(cpu[1]):.1f} s")
PY
}

# ninja_figures <build dir>: compile seconds and the ten slowest steps from .ninja_log.
ninja_figures() {
  python3 - "$1/.ninja_log" <<'PY'
import sys
steps = {}
with open(sys.argv[1]) as f:
    for line in f:
        if line.startswith("#"):
            continue
        start, end, _mtime, output, _hash = line.rstrip("\n").split("\t")
        steps[output] = (int(end) - int(start)) / 1000.0
compiles = {o: s for o, s in steps.items() if o.endswith((".o", ".gch"))}
print(f"compile steps: {len(compiles)}, compile seconds (summed from .ninja_log): "
      f"{sum(compiles.values()):.1f}; all steps: {sum(steps.values()):.1f}")
print("ten slowest steps:")
for output, secs in sorted(steps.items(), key=lambda kv: -kv[1])[:10]:
    print(f"  {secs:7.1f} s  {output}")
PY
}

echo "source: $SOURCE${REV:+ at $REV}; jobs: $JOBS; machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

if [ "$CACHE" = 1 ] && ! command -v ccache >/dev/null; then
  echo "ccache not found: no cache figures"
  CACHE=0
fi
if [ "$CACHE" = 1 ]; then
  export CCACHE_DIR="$WORK/ccache"
  mkdir -p "$CCACHE_DIR"
  ccache -M 20G >/dev/null
fi

if [ "$COLD" = 1 ] && [ "$QUICK" = 1 ] && [ "$CACHE" = 1 ]; then
  copy_tree "$WORK/first-clone"
  build "$WORK/first-clone" "cold build (first clone, empty private cache)"
  ninja_figures "$WORK/first-clone/build"
elif [ "$COLD" = 1 ]; then
  copy_tree "$WORK/cold"
  CCACHE_DISABLE=1 build "$WORK/cold" "cold build (ccache off)"
  ninja_figures "$WORK/cold/build"
fi

if [ "$CACHE" = 1 ]; then
  if [ ! -d "$WORK/first-clone" ]; then
    copy_tree "$WORK/first-clone"
    build "$WORK/first-clone" "first clone (empty cache)"
  fi
  copy_tree "$WORK/second-clone"
  ccache -z >/dev/null
  build "$WORK/second-clone" "second clone (cache of the first)"
  ccache --print-stats | python3 -c '
import sys
s = dict(line.split("\t") for line in sys.stdin.read().splitlines() if "\t" in line)
hits = int(s.get("direct_cache_hit", 0)) + int(s.get("preprocessed_cache_hit", 0))
misses = int(s.get("cache_miss", 0))
total = hits + misses
rate = 100.0 * hits / total if total else 0.0
print(f"second clone: {hits} of {total} cacheable compilations hit the cache ({rate:.1f}%)")
'
fi
