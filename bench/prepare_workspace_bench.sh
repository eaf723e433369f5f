#!/usr/bin/env bash
# Builds the prepare_runner_workspace benchmark at -O2 in build-release and runs it: a project
# with 20 skills of 10 files each, nothing changed between calls (the goal: under 20 ms, and
# no file written). Arguments (optional): timed calls per platform (default 200), skills
# (default 20), files per skill (default 10), "meta" for a project with project metadata (its
# instruction text renders the skills for every platform first). QV_BENCH_RESOURCES names a resource root (for
# example resources/ of the tree, for its built-in skills); without it there are none.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench_build.sh
bench_build prepare_workspace_bench
"$BUILD_DIR/bench/prepare_workspace_bench" "$@"
