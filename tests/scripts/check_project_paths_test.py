#!/usr/bin/env python3
"""The project path check passes on a copy of the tree and refuses each planted path on it."""

import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check_project_paths.py")
PLANTED_IN = "backend/utils/text_util.cpp"

# (what is planted, text added at the end of a file, a text the report must name, or None when
# the text is allowed)
CASES = [
    ("a data-folder literal", 'static const char* kPlanted = ".kelvory/dev/stats.json";\n',
     "a path into the data folder built by hand"),
    ("the bare data folder", 'auto planted_dir(const std::filesystem::path& p) { return p / ".kelvory"; }\n',
     "a path into the data folder built by hand"),
    ("an old folder check extended", 'auto planted(const std::filesystem::path& p) { return project_data_dir(p) / "x"; }\n',
     "project_data_dir outside the file layer"),
    ("a resolved path extended", 'auto planted(const SystemPath& s) { return s.resolved() / "x"; }\n',
     "a resolved path extended or taken apart"),
    ("a resolved path taken apart", 'auto planted(const SystemPath& s) { return s.resolved().parent_path(); }\n',
     "a resolved path extended or taken apart"),
    ("an agent folder joined", 'auto planted(const std::filesystem::path& p) { return p / ".claude/skills"; }\n',
     "a path into an agent folder built by hand"),
    ("an agent folder as a path literal", 'auto planted() { return std::filesystem::path(".codex/config.toml"); }\n',
     "a path into an agent folder built by hand"),
    ("the user's own agent folder", 'auto planted(const std::filesystem::path& home_dir) { return home_dir / ".claude"; }\n',
     None),
    ("a path in a comment", '// the data lives in ".kelvory/dev"; project_data_dir(p) / "x"\n', None),
]


def run(root):
    p = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
    return p.returncode, p.stdout


def main():
    failures = []
    with tempfile.TemporaryDirectory(prefix="qv-paths-") as tmp:
        clean = os.path.join(tmp, "clean")
        shutil.copytree(os.path.join(ROOT, "backend"), os.path.join(clean, "backend"))
        code, out = run(clean)
        if code != 0:
            failures.append(f"the unchanged tree fails the check:\n{out}")
        for i, (what, text, expected) in enumerate(CASES):
            tree = os.path.join(tmp, f"case{i}")
            shutil.copytree(os.path.join(clean, "backend"), os.path.join(tree, "backend"))
            with open(os.path.join(tree, PLANTED_IN), "a", encoding="utf-8") as f:
                f.write("\n" + text)
            code, out = run(tree)
            if expected is None:
                if PLANTED_IN in out:
                    failures.append(f"{what}: refused, but it is no path into a project:\n{out}")
            elif code == 0 or not any(PLANTED_IN in line and expected in line for line in out.splitlines()):
                failures.append(f"{what}: exit {code}, expected a report naming '{expected}' in {PLANTED_IN}:\n{out}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
