#!/usr/bin/env python3
"""The layer check passes on a copy of the tree and refuses each planted fault on it."""

import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check_layers.py")

# (what is planted, file, text added at its top, a text the report must name)
CASES = [
    ("upward include from the base", "backend/utils/text_util.cpp",
     '#include "backend/app/app_shell.h"\n', "base may not include backend/app/app_shell.h"),
    ("upward include from the framework", "backend/http/router.cpp",
     '#include "backend/foundation/settings/config.h"\n', "http may not include backend/foundation/settings/config.h"),
    ("the desktop host includes the backend foundation", "desktop/src/main/host.cpp",
     '#include "backend/foundation/stores/usage_db.h"\n', "desktop may not include backend/foundation/stores/usage_db.h"),
    ("a cycle between foundation folders", "backend/foundation/settings/config.cpp",
     '#include "backend/foundation/settings/project_config.h"\n', "include cycle: "),
    ("a cycle between two modules of the base", "backend/utils/user_tool_path.cpp",
     '#include "backend/utils/subprocess_utils.h"\n', "include cycle: "),
    ("a framework internal used outside it", "backend/foundation/requests/auth.cpp",
     '#include "backend/http/detail/app_access.h"\n', "an internal header of backend/http"),
    ("a framework internal that includes the public face back", "backend/http/detail/route_index.h",
     '#include "backend/http/router.h"\n', "include cycle: "),
    ("the readiness state includes the shell that includes it", "backend/app/readiness.cpp",
     '#include "backend/app/app_shell.h"\n', "include cycle: "),
    ("a heavy library in a public header", "backend/foundation/stores/usage_db.h",
     "#include <sqlite3.h>\n", "public header includes <sqlite3.h>"),
    ("production code includes a test helper", "backend/utils/fs_util.cpp",
     '#include "tests/support/test_support.h"\n', "production code includes tests/support/test_support.h"),
]


def run(root):
    p = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True)
    return p.returncode, p.stdout


def copy_tree(dest):
    for top in ("backend", "desktop"):
        shutil.copytree(os.path.join(ROOT, top), os.path.join(dest, top))


def main():
    failures = []
    with tempfile.TemporaryDirectory(prefix="qv-layers-") as tmp:
        clean = os.path.join(tmp, "clean")
        copy_tree(clean)
        code, out = run(clean)
        if code != 0:
            failures.append(f"the unchanged tree fails the check:\n{out}")
        for i, (what, rel, text, expected) in enumerate(CASES):
            tree = os.path.join(tmp, f"case{i}")
            copy_tree(tree)
            path = os.path.join(tree, rel)
            with open(path, encoding="utf-8") as f:
                original = f.read()
            with open(path, "w", encoding="utf-8") as f:
                f.write(text + original)
            code, out = run(tree)
            if code == 0 or expected not in out:
                failures.append(f"{what}: exit {code}, expected a report naming '{expected}':\n{out}")
        # The link lines are the table: a library that no longer links the foundation may not
        # include it.
        tree = os.path.join(tmp, "unlinked")
        copy_tree(tree)
        cmake = os.path.join(tree, "backend", "CMakeLists.txt")
        with open(cmake, encoding="utf-8") as f:
            text = f.read()
        line = "target_link_libraries(qv_memory PUBLIC qv_foundation qv_base)"
        if line not in text:
            failures.append(f"the memory library's link line is not in backend/CMakeLists.txt: {line}")
        with open(cmake, "w", encoding="utf-8") as f:
            f.write(text.replace(line, "target_link_libraries(qv_memory PUBLIC qv_base)"))
        code, out = run(tree)
        if code == 0 or "memory may not include backend/foundation/" not in out:
            failures.append(f"a library whose link line lost the foundation: exit {code}:\n{out}")
        # A folder that belongs to no library.
        tree = os.path.join(tmp, "unplaced")
        copy_tree(tree)
        os.makedirs(os.path.join(tree, "backend", "newfolder"))
        with open(os.path.join(tree, "backend", "newfolder", "thing.cpp"), "w") as f:
            f.write('#include "backend/utils/text_util.h"\n')
        code, out = run(tree)
        if code == 0 or "backend/newfolder/thing.cpp: belongs to no library" not in out:
            failures.append(f"an unplaced folder: exit {code}:\n{out}")
    for f in failures:
        print("FAIL:", f)
    print(f"{len(CASES) + 3 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
