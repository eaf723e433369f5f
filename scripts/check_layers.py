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
  - the components (folders; each module of backend/services and backend/tools) include
    each other in a cycle.

Usage: scripts/check_layers.py [--root DIR]   (exit status 1 and one line per fault when it fails)
"""

import argparse
import os
import re
import sys

# The libraries from the bottom up: name, the paths they hold (a folder or a file; the longest
# matching path wins), and the libraries they may include besides themselves. What a library
# may include is this list and, transitively, what those may include.
LIBRARIES = [
    ("base", ["backend/utils"], []),
    ("http", ["backend/http"], ["base"]),
    ("foundation", [
        "backend/tools", "backend/config", "backend/provider_utils", "backend/db",
        "backend/services/http_fetch", "backend/services/model_pricing_service",
        "backend/services/exchange_rate_service", "backend/services/cloud_http",
        "backend/services/trace_service", "backend/services/trace_writer", "backend/port_manager", "backend/services/validator",
        "backend/services/user_memory_service", "backend/services/memory_service",
        "backend/project_config", "backend/middleware", "backend/api",
        "backend/services/tap_service", "backend/orchestrator/project_state",
        "backend/orchestrator/orchestrator",
    ], ["http", "base"]),
    ("workspace", [
        "backend/ecosystem", "backend/services/global_agent_store", "backend/services/global_agent_projections",
        "backend/services/global_agent_residuals", "backend/services/global_agent_repair",
        "backend/services/mcp_process_cleanup", "backend/skills_deployer",
        "backend/tools/mcp_templates", "backend/services/agent_update_metadata",
        "backend/services/mcp_health_probe", "backend/api/project_mcp_routes", "backend/api/ecosystem_routes",
    ],
     ["foundation", "http", "base"]),
    ("agents", ["backend/runtime_events", "backend/agents", "backend/services/cli_task_manager"],
     ["workspace", "files", "foundation", "base"]),
    ("workspace_api", [
        "backend/api/skills_routes", "backend/api/skill_staging", "backend/api/project_skills_routes",
    ], ["agents", "workspace", "foundation", "http", "base"]),
    ("files", [
        "backend/services/document_registry_service", "backend/services/attachment_service",
        "backend/services/image_cache_service", "backend/services/image_generation_service",
        "backend/api/document_routes", "backend/api/image_cache_routes",
        "backend/api/image_generation_routes",
    ], ["foundation", "http", "base"]),
    ("tasks", [
        "backend/services/task_queue_service", "backend/services/task_definition_service",
        "backend/services/task_action_service", "backend/services/task_job_hooks",
        "backend/services/task_queue_log_bridge", "backend/api/task_queue",
        "backend/services/plan_parser", "backend/services/plan_prompt_mixin", "backend/services/plan_service",
        "backend/services/plan_to_tasks_service", "backend/services/validation_plan_service",
    ], ["foundation", "http", "base"]),
    ("chat", [
        "backend/services/window_constants", "backend/services/window_store",
        "backend/services/conversation_store", "backend/services/context_resume_policy",
        "backend/services/context_payload_builder", "backend/services/window_manager",
        "backend/services/context_checkpoint", "backend/services/session_history_service",
        "backend/services/runner_registry", "backend/services/runner_session_controller",
        "backend/api/context_history_routes",
        "backend/services/cli_budget_guard", "backend/api/ws_context_audit",
        "backend/api/ws_stats_helpers", "backend/api/ws_message_prep", "backend/api/ws_module_prompts",
        "backend/api/chat_ws", "backend/api/chat_ws_socket", "backend/api/chat_ws_turns",
        "backend/api/ws_send_queue", "backend/api/ws_turn_events", "backend/api/ws_plan",
        "backend/services/chat_execution_service", "backend/services/window_document_service",
        "backend/services/chat_preset_service", "backend/api/chat_presets_routes",
        "backend/api/window_documents_routes", "backend/api/dev_events_ws",
        "backend/services/cost_history_repair",
    ], ["product", "tasks", "agents", "workspace", "files", "foundation", "http", "base"]),
    ("product", [
        "backend/services/product_files", "backend/services/product_ops",
        "backend/services/product_stage_service", "backend/services/product_agent_runner",
        "backend/services/design_context_service", "backend/services/prototype_reference_service",
    ], ["agents", "files", "foundation", "base"]),
    ("app", ["backend/main", "backend/run_backend.cpp"], ["product", "chat", "workspace_api", "agents", "files", "tasks", "workspace", "foundation", "http", "base"]),
    # The desktop host is a program of its own; it may use the backend's basic helpers only.
    ("desktop", ["desktop"], ["base"]),
]

# Folders whose modules are components of their own in the cycle check ("one module per
# service"; the development engine's run state sits below the engine that will include the
# runners); every other folder of backend/ is one component, and the desktop host is one.
MODULE_FOLDERS = ["backend/services", "backend/tools", "backend/orchestrator"]

# Headers a public header must not include.
HEAVY_HEADERS = re.compile(r"^(boost/|sqlite3\.h$|yaml-cpp/|curl/)")

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def library_of(path, owners):
    """The library that holds `path` (relative, with '/'), or None."""
    best = None
    for prefix, lib in owners:
        if path == prefix or path.startswith((prefix + "/", prefix + ".")):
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
    """The component of a file for the cycle check: its folder, or folder/module."""
    parts = path.split("/")
    folder = "/".join(parts[:2]) if len(parts) > 2 else parts[0]
    if folder in MODULE_FOLDERS and len(parts) > 2:
        stem = parts[2]
        if len(parts) == 3:
            stem = os.path.splitext(stem)[0]
        return folder + "/" + stem
    return folder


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
