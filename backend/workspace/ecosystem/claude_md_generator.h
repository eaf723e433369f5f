// backend/workspace/ecosystem/claude_md_generator.h: the tool-neutral text of a project's agent
// instruction file (CLAUDE.md, AGENTS.md, GEMINI.md): overview, tech stack, folder layout,
// build and verification commands, the port rule, the task overview, key file paths, the
// development and document-folder rules, the behaviour rules and the user-memory entry.
//
// With project metadata (.kelvory/project-meta.json) the text is built from it, from the
// product summary (.kelvory/product/summary.json) and from the project's task list
// (.kelvory/feature-list.json, task_lists.h); otherwise from a scan of the project's files. The adapters
// put the marker line ahead of it. The module also writes CLAUDE.md directly
// (generate_claude_md, generate_claude_md_from_scan, maybe_generate_claude_md).
//
// Threads: any thread but the event loop (files; loading the product summary renders the
// project's skills).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

// The instruction text without any marker line. Never throws: without metadata, or when the
// metadata-based text can't be built (warning "构建指令内容失败: ..."), the scan-based text.
std::string build_instructions_content(const std::filesystem::path& project_dir);

// Without metadata: false. Otherwise renders the metadata-based text with the Claude Code
// adapter (`force` as given) and, when that wrote CLAUDE.md, to every other active adapter;
// answers whether CLAUDE.md was written. When the adapter throws, CLAUDE.md is written
// directly with the older marker line, unless it is the user's own (no older marker line)
// and `force` is false.
bool generate_claude_md(const std::filesystem::path& project_dir, bool force = false);

// For a project without CLAUDE.md: writes a CLAUDE.md of its own (no marker line, so later
// renders leave it to the user) from `description` or the README and a scan, and renders the
// same text to the other active adapters. False when the folder is missing, CLAUDE.md exists
// or the write fails.
bool generate_claude_md_from_scan(const std::filesystem::path& project_dir, const std::string& description = "");

// generate_claude_md when the project has metadata, else generate_claude_md_from_scan;
// `trigger` names the caller in the log.
bool maybe_generate_claude_md(const std::filesystem::path& project_dir, std::string_view trigger = "");

namespace claude_md_generator {

// The metadata-based text, starting with the older marker line and an empty line. Throws when
// a metadata or summary value has an unexpected type.
std::string _build_content(const std::filesystem::path& project_dir, const nlohmann::ordered_json& meta,
                           const std::optional<nlohmann::ordered_json>& summary,
                           const nlohmann::ordered_json& features);
// The scan-based text; never throws ("# 项目概述\n\n已导入到系统管理。\n" when it fails).
std::string _build_scan_content(const std::filesystem::path& project_dir);

void _append_efficiency_rules(std::vector<std::string>& lines);
// Command lines of one side ("frontend" or "backend") of a verification object.
void _append_verification_lines(std::vector<std::string>& lines, const nlohmann::ordered_json& verification,
                                std::string_view side);
// The memory entry lines (ending with an empty line) when the memory settings say the entry
// is installed; else none (a settings file that can't be read only logged at debug level).
std::vector<std::string> _build_user_memory_entry_block_if_installed(const std::filesystem::path& project_dir);

// The first package.json of the project root, frontend/ and client/.
std::optional<std::filesystem::path> _find_package_json(const std::filesystem::path& project_dir);
// {"frontend": {framework, build_tool, language}, "backend": {framework, language},
//  "database": {type}}, each holding what the scan found.
nlohmann::ordered_json _scan_project_tech_stack(const std::filesystem::path& project_dir);
// {"frontend_root", "backend_root"}, each only when found.
nlohmann::ordered_json _scan_project_structure(const std::filesystem::path& project_dir);
// {"frontend": {...}, "backend": {...}}, each only when found.
nlohmann::ordered_json _scan_verification_commands(const std::filesystem::path& project_dir);

struct KeyFiles {
  std::vector<std::string> backend;      // "<root>/<folder>/*.ts / *.js / *.py"
  std::vector<std::string> frontend;     // "<root>/src/<folder>/*.tsx / *.jsx"
  std::vector<std::string> implemented;  // the 15 newest source files, project-relative
};
KeyFiles _scan_key_files(const std::filesystem::path& project_dir, const nlohmann::ordered_json& meta);

}  // namespace claude_md_generator
}  // namespace quorvanel
