#!/usr/bin/env python3
"""Refuses includes that go against the layers of the code base.

The backend is built as layered libraries (backend/CMakeLists.txt); a library includes only
its own headers and those of the libraries below it that it declares. This check reads every
source file under backend/ and desktop/ and fails when:

  - a file belongs to no library (a new folder must be placed in LIBRARIES below);
  - a file includes a header of a library it may not use (an upward or sideways include);
  - a file outside a folder includes a header of that folder's detail/ (internals);
  - a public header includes Boost, SQLite, yaml-cpp or curl (they stay in .cpp files and
    detail/ headers, so that including a public header stays cheap);
  - production code includes anything under tests/;
  - the components (each module, and the few folders in WHOLE_FOLDERS as a whole) include
    each other in a cycle.

Usage: scripts/check_layers.py [--root DIR]   (exit status 1 and one line per fault when it fails)
"""

import argparse
import os
import re
import sys

# The libraries from the bottom up: name, the folders they hold (the longest matching folder
# wins, so a subfolder may be a library of its own), and the libraries they may include besides
# themselves. What a library may include is this list and, transitively, what those may include.
LIBRARIES = [
    ("base", ["backend/utils"], []),
    ("http", ["backend/http"], ["base"]),
    ("foundation", ["backend/foundation"], ["http", "base"]),
    ("memory", ["backend/memory"], ["foundation", "http", "base"]),
    ("workspace", ["backend/workspace"], ["memory", "foundation", "http", "base"]),
    ("files", ["backend/files"], ["foundation", "http", "base"]),
    ("projects", ["backend/projects"], ["foundation", "http", "base"]),
    ("agents", ["backend/agents"], ["workspace", "files", "foundation", "base"]),
    ("workspace_api", ["backend/workspace/skills"], ["agents", "workspace", "foundation", "http", "base"]),
    ("providers", ["backend/providers"], ["agents", "foundation", "http", "base"]),
    ("runtime", ["backend/runtime"], ["agents", "projects", "workspace", "files", "foundation", "http", "base"]),
    ("issues", ["backend/issues"], ["runtime", "agents", "projects", "workspace", "files", "foundation", "http", "base"]),
    ("product", ["backend/product"], ["agents", "files", "foundation", "base"]),
    ("orchestration", ["backend/orchestration"], ["product", "issues", "runtime", "agents", "projects", "workspace", "files", "foundation", "http", "base"]),
    ("builds", ["backend/builds"], ["orchestration", "product", "issues", "runtime", "agents", "projects", "workspace", "files", "foundation", "http", "base"]),
    ("project_services", ["backend/project_services"], ["orchestration", "product", "issues", "runtime", "agents", "projects", "workspace", "files", "memory", "foundation", "http", "base"]),
    ("chat", ["backend/chat"], ["orchestration", "product", "projects", "agents", "workspace", "files", "memory", "foundation", "http",
                                "base"]),
    ("deliberation", ["backend/deliberation"], ["chat", "orchestration", "product", "projects", "agents", "workspace", "files", "memory", "foundation", "http", "base"]),
    ("system", ["backend/system"], ["agents", "projects", "workspace", "files", "memory", "foundation", "http", "base"]),
    ("bridge", ["backend/bridge"], ["project_services", "system", "builds", "providers", "deliberation", "chat", "orchestration", "issues", "runtime", "product", "workspace_api", "agents", "files", "projects", "workspace", "memory", "foundation", "http", "base"]),
    ("app", ["backend/app"], ["bridge", "project_services", "system", "builds", "orchestration", "issues", "runtime", "product", "chat", "deliberation", "workspace_api", "providers", "agents", "files", "projects", "workspace",
                              "memory", "foundation", "http", "base"]),
    # The desktop host is a program of its own; it may use the backend's basic helpers only.
    ("desktop", ["desktop"], ["base"]),
]

# The entry programs beside the libraries, and the library whose rules they follow.
PROGRAMS = {"backend/run_backend.cpp": "app", "backend/issues/with_server_main.cpp": "issues"}

# Folders that are one component each in the cycle check (their files may include each other
# freely); in every other folder each module (a header and its sources) is a component of its own.
WHOLE_FOLDERS = ["backend/utils", "backend/http", "backend/foundation/ports", "backend/workspace/ecosystem",
                 "backend/agents/runtime_events", "backend/agents", "backend/chat/gateway", "backend/app",
                 "desktop"]

# Headers a public header must not include.
HEAVY_HEADERS = re.compile(r"^(boost/|sqlite3\.h$|yaml-cpp/|curl/)")

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def library_of(path, owners):
    """The library that holds `path` (relative, with '/'), or None."""
    best = None
    if path in PROGRAMS:
        return PROGRAMS[path]
    for prefix, lib in owners:
        if path == prefix or path.startswith(prefix + "/"):
            if best is None or len(prefix) > len(best[0]):
                best = (prefix, lib)
    return best[1] if best else None


def allowed_libraries():
    deps = {name: set(uses) for name, _, uses in LIBRARIES}
    allowed = {}
    for name in deps:
        seen, todo = {name}, list(deps[name])
        while todo:
            d = todo.pop()
            if d not in seen:
                seen.add(d)
                todo.extend(deps.get(d, ()))
        allowed[name] = seen
    return allowed


def component_of(path):
    """The component of a file for the cycle check: a whole folder, or folder/module."""
    for folder in WHOLE_FOLDERS:
        if path == folder or path.startswith(folder + "/"):
            return folder
    parts = path.split("/")
    if "detail" in parts[:-1]:
        parts = parts[:parts.index("detail") + 1]
        return "/".join(parts)
    return os.path.splitext("/".join(parts))[0].split(".")[0]


def detail_owner(path):
    """For a path inside some folder's detail/, that folder; else None."""
    parts = path.split("/")
    if "detail" in parts[:-1]:
        return "/".join(parts[:parts.index("detail")])
    return None


def source_files(root):
    for top in ("backend", "desktop"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    full = os.path.join(dirpath, name)
                    yield os.path.relpath(full, root).replace(os.sep, "/"), full


def find_cycle(edges):
    """One cycle of the graph (a list of components, first repeated at the end), or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check(root):
    owners = [(prefix, name) for name, prefixes, _ in LIBRARIES for prefix in prefixes]
    allowed = allowed_libraries()
    faults = []
    edges = {}
    witness = {}
    for rel, full in source_files(root):
        lib = library_of(rel, owners)
        if lib is None:
            faults.append(f"{rel}: belongs to no library (add its folder to LIBRARIES in scripts/check_layers.py)")
            continue
        public_header = rel.endswith((".h", ".hpp")) and detail_owner(rel) is None
        with open(full, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, target = m.groups()
            where = f"{rel}:{number}"
            if kind == "<":
                if public_header and HEAVY_HEADERS.match(target):
                    faults.append(f"{where}: public header includes <{target}> (keep it in the .cpp or a detail/ header)")
                continue
            if target.startswith("tests/"):
                faults.append(f"{where}: production code includes {target}")
                continue
            if not target.startswith(("backend/", "desktop/")):
                continue  # generated headers of the build tree
            target_lib = library_of(target, owners)
            if target_lib is None:
                faults.append(f"{where}: includes {target}, which belongs to no library")
                continue
            if target_lib not in allowed[lib]:
                faults.append(f"{where}: {lib} may not include {target} ({target_lib}); "
                              f"{lib} may use: {', '.join(sorted(allowed[lib]))}")
            owner = detail_owner(target)
            if owner and not (rel == owner or rel.startswith(owner + "/")):
                faults.append(f"{where}: includes {target}, an internal header of {owner}")
            a, b = component_of(rel), component_of(target)
            if a != b:
                edges.setdefault(a, set()).add(b)
                witness.setdefault((a, b), where)
    cycle = find_cycle(edges)
    if cycle:
        steps = "; ".join(f"{a} -> {b} ({witness[(a, b)]})" for a, b in zip(cycle, cycle[1:]))
        faults.append(f"include cycle: {' -> '.join(cycle)}: {steps}")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    faults = check(os.path.abspath(args.root))
    for fault in faults:
        print(fault)
    if faults:
        print(f"layer check: {len(faults)} fault(s)")
        return 1
    print("layer check: every include follows the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
