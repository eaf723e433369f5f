#!/usr/bin/env python3
"""Refuses includes that go against the layers of the code base.

The backend is built as layered libraries; the one table of them is their link lines in the
CMakeLists.txt files under backend/ and desktop/. A library includes only its own headers and
those of the libraries it links (and, transitively, theirs). This check reads those CMakeLists
files (`add_library`, `add_executable`, `target_sources`, `target_link_libraries`) and every
source file under backend/ and desktop/, and fails when:

  - a file belongs to no library (a new folder must add its sources to a library);
  - a file includes a header of a library it may not use (an upward or sideways include);
  - a file outside a folder includes a header of that folder's detail/ (internals);
  - a public header includes Boost, SQLite, yaml-cpp or curl (they stay in .cpp files and
    detail/ headers, so that including a public header stays cheap);
  - production code includes anything under tests/;
  - the components (each module, and the few folders in WHOLE_FOLDERS as a whole) include
    each other in a cycle.

Where the files of a library are: each source a target lists is that target's; a folder
belongs to the library that lists sources in it (or whose CMakeLists.txt is in it), and a file
no target lists (a header) to the library of its nearest such folder. A program
(`add_executable`) owns only the sources it lists and may use what it links; a module loaded
at run time (`add_library(... MODULE ...)`) counts with the library of its folder, which
loads it and shares its header.

Usage: scripts/check_layers.py [--root DIR]   (exit status 1 and one line per fault when it fails)
"""

import argparse
import os
import re
import sys

# Where the CMakeLists files with the libraries' link lines are.
BUILD_TOPS = ("backend", "desktop")

# Folders that are one component each in the cycle check (their files may include each other
# freely); in every other folder each module (a header and its sources) is a component of its own.
# None holds a cycle between its modules any more; a folder named here would hide one.
WHOLE_FOLDERS = []

# Headers a public header must not include.
HEAVY_HEADERS = re.compile(r"^(boost/|sqlite3\.h$|yaml-cpp/|curl/)")

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

# The commands of the CMakeLists files that say which target holds which sources and links what.
CMAKE_COMMAND = re.compile(r"\b(add_library|add_executable|target_sources|target_link_libraries)\s*\(")
CMAKE_KEYWORDS = {"STATIC", "SHARED", "MODULE", "OBJECT", "INTERFACE", "PUBLIC", "PRIVATE",
                  "EXCLUDE_FROM_ALL", "WIN32", "MACOSX_BUNDLE", "IMPORTED", "GLOBAL", "ALIAS"}


def cmake_commands(text):
    """(command, [arguments]) of the target commands of one CMakeLists text, in order."""
    text = "\n".join(line.split("#", 1)[0] if not line.lstrip().startswith("#") else ""
                     for line in text.splitlines())
    for m in CMAKE_COMMAND.finditer(text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        args = re.findall(r'"[^"]*"|[^\s"]+', text[m.end():i - 1])
        yield m.group(1), [x.strip('"') for x in args]


def library_name(target):
    return target[3:] if target.startswith("qv_") else target


class Layers:
    """The libraries and programs as the CMakeLists files declare them."""

    def __init__(self, root):
        self.file_owner = {}     # listed source (relative path) -> target
        self.folder_owner = {}   # folder -> library target
        self.links = {}          # target -> targets of ours it links
        self.programs = set()
        listed = []              # (target, source path), in reading order
        modules = set()          # loadable modules: their files count with their folder's library
        for top in BUILD_TOPS:
            for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
                dirnames.sort()
                if "CMakeLists.txt" not in filenames:
                    continue
                folder = os.path.relpath(dirpath, root).replace(os.sep, "/")
                with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8") as f:
                    text = f.read()
                first_library = None
                for command, args in cmake_commands(text):
                    if not args:
                        continue
                    target, rest = args[0], [x for x in args[1:] if x not in CMAKE_KEYWORDS]
                    if command == "target_link_libraries":
                        self.links.setdefault(target, set()).update(x for x in rest if x.startswith("qv_"))
                        continue
                    if command == "add_library" and "MODULE" in args[1:2]:
                        modules.add(target)
                    if target in modules:
                        continue
                    if command == "add_executable":
                        self.programs.add(target)
                    self.links.setdefault(target, set())
                    for source in rest:
                        if "$" in source or not source.endswith(SOURCE_SUFFIXES):
                            continue
                        path = os.path.normpath(os.path.join(folder, source)).replace(os.sep, "/")
                        listed.append((target, path))
                        if first_library is None and target not in self.programs:
                            first_library = target
                if first_library is not None:
                    self.folder_owner.setdefault(folder, first_library)
        for target, path in listed:
            self.file_owner.setdefault(path, target)
            if target not in self.programs:
                self.folder_owner.setdefault(os.path.dirname(path), target)
        self.allowed = {}
        for target in self.links:
            seen, todo = {target}, list(self.links[target])
            while todo:
                d = todo.pop()
                if d not in seen:
                    seen.add(d)
                    todo.extend(self.links.get(d, ()))
            self.allowed[library_name(target)] = {library_name(t) for t in seen}

    def library_of(self, path):
        """The library (or program) that holds `path` (relative, with '/'), or None."""
        if path in self.file_owner:
            return library_name(self.file_owner[path])
        folder = os.path.dirname(path)
        while folder:
            if folder in self.folder_owner:
                return library_name(self.folder_owner[folder])
            folder = os.path.dirname(folder)
        return None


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
    layers = Layers(root)
    allowed = layers.allowed
    faults = []
    edges = {}
    witness = {}
    for rel, full in source_files(root):
        lib = layers.library_of(rel)
        if lib is None:
            faults.append(f"{rel}: belongs to no library (add its sources to a library in a CMakeLists.txt)")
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
            target_lib = layers.library_of(target)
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
