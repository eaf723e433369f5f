#!/usr/bin/env python3
"""No path into a project's system folders is built outside their file layer.

A project's data folder (".kelvory") and the agent folders the system writes (".claude",
".codex", ".gemini", ".agents", ".product-manager") are reached only through
backend/utils/project_system_files.h, which resolves the whole relative path at every use. This
check reads every source file under backend/ (comments left out) and fails on:

  - the folder checks that hand back a path for callers to extend (project_data_dir,
    project_data_subdir, project_data_file, project_tool_dir) or kProjectDataFolder, used
    outside the layer;
  - a path that the layer resolved extended or taken apart (`resolved() /`,
    `resolved().parent_path()`, ...);
  - a string literal that is a path into ".kelvory" (".kelvory", ".kelvory/...");
  - a path joined onto one of the agent folders (`x / ".claude"`, `fs::path(".codex/...")`),
    unless it is the user's home folder (`home_dir() / ".claude"`, the agent tools' own files).

ALLOWED lists the layer itself and the few places where such a text is no path (a name in a
list of folders to skip, an instruction to an agent), each with its reason.
"""
import argparse
import os
import re
import sys

LAYER = {
    "backend/utils/project_folders.h",
    "backend/utils/project_folders.cpp",
    "backend/utils/project_system_files.h",
    "backend/utils/project_system_files.cpp",
}

# file -> [(text on the line, reason)]: an exception for a line that holds the text.
ALLOWED = {
    "backend/utils/paths.cpp": [
        ('home_dir() / ".kelvory"', "the program's own data folder in the user's home, not a project's"),
    ],
    "backend/workspace/project_mcp_routes.cpp": [
        ("kLocalMcpGitignoreEntry =", "a line of the project's .gitignore, never opened"),
    ],
    "backend/memory/user_memory_service.h": [
        ("kUserMemoryEntryFile =", "the entry file as the instruction block names it to the agent"),
    ],
    "backend/memory/user_memory_service.cpp": [
        ("kUserPrefix =", "the user files as the settings and answers name them; opened through the layer"),
        ("kDraftPrefix =", "the drafts as the answers name them; opened through the layer"),
    ],
    "backend/memory/global_promotion.cpp": [
        ("kMarkers[] =", "texts that mark a memory entry as about one project, never opened"),
    ],
    "backend/skills/skills_routes.cpp": [
        ('claude_dir_(skill_dir / ".claude")', "a global skill's folder in the program's data folder (a project skill's takes the SystemPath form)"),
    ],
    "backend/foundation/settings/project_init.cpp": [
        ('base / ".claude" / "skills" / "dev"', "the program's own installed skills, not a project's"),
    ],
    "backend/files/project_files.cpp": [
        ('".mypy_cache", ".kelvory",', "a folder name the file tree leaves out, never opened"),
    ],
    "backend/system/audit_service.cpp": [
        ('"node_modules", ".kelvory"}', "a folder name the audit's walk leaves out, never opened"),
    ],
    "backend/system/runtime_update_executor.cpp": [
        ('home_dir() / ".kelvory"', "the program's own data folder in the user's home, not a project's"),
    ],
    "backend/foundation/stores/registry_db.cpp": [
        ('{".kelvory/', "a pattern of the document registry's kinds, matched against names, never opened"),
    ],
    "backend/projects/plan_service.cpp": [
        ('".kelvory/plans"', "the plan file's path as the index stores it, never opened"),
        ('".kelvory/plans/"', "the plan file's path as the index stores it, never opened"),
    ],
    "backend/issues/uat/uat_agent_runner.cpp": [
        ('"requirements_file", ".kelvory/product/conversations.json"',
         "the name of the plan's source recorded in the plan, never opened"),
    ],
    "backend/chat/window_document_service.cpp": [
        ('starts(".kelvory/plans/")', "a document path's prefix that names its category, never opened"),
    ],
    "backend/chat/window_store.cpp": [
        ('".kelvory/product/conversations.json"', "a name below the module folder, reached through the layer's child()"),
    ],
    "backend/runtime/docker_config_agent.cpp": [
        ('"node_modules", ".kelvory"', "a folder name the project listing skips"),
    ],
    "backend/runtime/kinds/android/android_gradle_pipeline.cpp": [
        ('"node_modules", ".kelvory"', "a folder name the source scan skips"),
    ],
    "backend/runtime/kinds/android/android_provider.cpp": [
        ('".kelvory"};', "a folder name the source scan skips"),
        ('find(".kelvory")', "a text searched for in a path the caller named, never opened"),
    ],
    "backend/runtime/import_analysis/project_tree.cpp": [
        ('".kelvory",', "a folder name the project tree leaves out"),
    ],
    "backend/orchestration/coding_session.cpp": [
        ('name == ".kelvory"', "a folder name compared while listing the project's own folders"),
        ('const std::string task_file = ".kelvory/"', "the task file as the coder's prompt names it to the agent, never opened"),
    ],
    "backend/orchestration/initializer.h": [
        ('".kelvory/sessions/', "a line of the .gitignore text written for a new project"),
    ],
    "backend/orchestration/verification/drift_checks.cpp": [
        ('".kelvory/project-meta.json"', "a file name reported in a finding's details, never opened"),
    ],
    "backend/orchestration/conversion/conversion_inputs.cpp": [
        ('".kelvory/feature-list.json"', "project-relative names an agent's file list is compared with"),
        ('".kelvory/milestone-status.json"', "project-relative names an agent's file list is compared with"),
    ],
    "backend/builds/runtime_diagnostics_service.cpp": [
        ('home / ".kelvory"', "the user's own data folder in the home folder, no project's"),
    ],
}

TOOL_FOLDERS = ("claude", "codex", "gemini", "agents", "product-manager")
OLD_CHECKS = re.compile(r"\b(project_data_dir|project_data_subdir|project_data_file|project_tool_dir|kProjectDataFolder)\b")
RESOLVED_TAKEN_APART = re.compile(r"\.resolved\(\)\s*(/(?!/)|\.(parent_path|replace_filename|replace_extension|remove_filename|concat|append)\b|\+=)")
DATA_LITERAL = re.compile(r'"\.kelvory(/[^"]*)?"')
TOOL_JOIN = re.compile(r'(?P<left>[\w:.()\[\]>-]*)\s*/\s*"\.(?:' + "|".join(map(re.escape, TOOL_FOLDERS)) + r')(/[^"]*)?"')
TOOL_PATH_LITERAL = re.compile(r'(?:fs::path|std::filesystem::path)\s*[({]\s*"\.(?:' + "|".join(map(re.escape, TOOL_FOLDERS)) + r')(/[^"]*)?"')
HOME_LEFT = re.compile(r"home", re.IGNORECASE)


TOKEN = re.compile(
    r'R"(?P<delim>[^()\\ ]{0,16})\((?:.|\n)*?\)(?P=delim)"'  # raw string literal
    r'|"(?:\\.|[^"\\\n])*"?'  # string literal
    r"|'(?:\\.|[^'\\\n])*'?"  # character literal
    r"|//[^\n]*"  # line comment
    r"|/\*(?:.|\n)*?(?:\*/|\Z)"  # block comment
)


def strip_comments(text):
    """The text with // and /* */ comments blanked (string and character literals kept)."""

    def blank(m):
        token = m.group(0)
        if token.startswith(("//", "/*")):
            return "".join(ch if ch == "\n" else " " for ch in token)
        return token

    return TOKEN.sub(blank, text)


def line_faults(rel, line):
    faults = []
    m = OLD_CHECKS.search(line)
    if m:
        faults.append(f"{m.group(1)} outside the file layer (take a SystemPath)")
    if RESOLVED_TAKEN_APART.search(line):
        faults.append("a resolved path extended or taken apart (extend the SystemPath with child())")
    for m in DATA_LITERAL.finditer(line):
        faults.append(f"a path into the data folder built by hand ({m.group(0)})")
    for m in TOOL_JOIN.finditer(line):
        if not HOME_LEFT.search(m.group("left")):
            faults.append(f"a path into an agent folder built by hand ({m.group(0).strip()})")
    for m in TOOL_PATH_LITERAL.finditer(line):
        faults.append(f"a path into an agent folder built by hand ({m.group(0)})")
    return faults


def check(root, allowed=None):
    allowed = ALLOWED if allowed is None else allowed
    faults = []
    backend = os.path.join(root, "backend")
    for folder, _, files in os.walk(backend):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            if rel in LAYER:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = strip_comments(f.read())
            exceptions = allowed.get(rel, [])
            for number, line in enumerate(text.splitlines(), 1):
                found = line_faults(rel, line)
                if found and any(text_on_line in line for text_on_line, _ in exceptions):
                    continue
                for fault in found:
                    faults.append(f"{rel}:{number}: {fault}")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    faults = check(os.path.abspath(args.root))
    for fault in faults:
        print(fault)
    if faults:
        print(f"project path check: {len(faults)} fault(s)")
        return 1
    print("project path check: every path into a project's system folders goes through the file layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
