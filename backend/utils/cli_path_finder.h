// backend/utils/cli_path_finder.h: locating command-line tools and building their PATH.
//
// A backend started from a desktop session inherits a very short PATH, so tools installed for
// the user (npm, nvm, Volta, pnpm, Yarn, asdf, ~/.local/bin) are not found and a CLI that is
// found may miss its interpreter (`node`). This module finds the Claude Code CLI and any other
// program in a fixed order of places, checks that a found file really starts, and builds a
// child environment whose PATH holds the usual user tool folders.
//
// Every function may start short child processes (5 s time-out each) and blocks: call it from
// a worker thread or at start-up. Nothing is cached here (see enriched_env in
// subprocess_utils.h for the cached environment); discovery never throws.
//
// Threads: any thread but the event loop (see above).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/utils/child_process.h"

namespace quorvanel {

// The lowest Claude Code CLI version whose automatic memory the system relies on.
inline constexpr const char* AUTO_MEMORY_MIN_VERSION = "2.1.59";

// Full path of the Claude Code CLI: CLAUDE_CLI_PATH, then `claude` on the PATH, then the
// fixed user tool folders (nvm versions newest first), then `npm prefix -g`/bin/claude.
// Each hit must be an executable regular file that passes _probe_executable.
std::optional<std::string> find_claude_cli();
// _find_binary("codex") and _find_binary("gemini").
std::optional<std::string> find_codex_cli();
std::optional<std::string> find_gemini_cli();

// Any program by name: first on the PATH of enrich_env_for_cli() (which locates the Claude
// Code CLI first), then in _binary_candidates(name); each hit must pass the probe.
std::optional<std::string> _find_binary(const std::string& name);
// The fixed places of `name` on this system, in search order: /usr/local/bin, /usr/bin,
// /bin, /snap/bin, ~/.local/bin, ~/.volta/bin, ~/.npm-global/bin, ~/.yarn/bin,
// ~/.local/share/pnpm, ~/.asdf/shims, then ~/.nvm/versions/node/*/bin/NAME that exist, in
// reverse text order of the whole path.
std::vector<std::string> _binary_candidates(const std::string& name);
// Tests only: the agent tools' lookup (find_claude_cli, find_codex_cli, find_gemini_cli) sees
// the system folders (/opt/homebrew/bin, /usr/local/bin, /usr/bin, /bin, /snap/bin, /usr/sbin,
// /sbin), on the PATH and among its fixed places alike, under `root` instead, in the same order,
// so that its tests pass whatever is installed on the machine; "" sets them back.
void set_agent_tool_system_root_for_tests(const std::filesystem::path& root);
// Starts `path --version` (5 s): false only when it cannot be started at all (wrong
// architecture, broken interpreter line, no permission). A non-zero exit or a time-out
// counts as passed.
bool _probe_executable(const std::string& path);

// A new environment for a child: env_with_user_tool_folders (user_tool_path.h) of `base` and
// the CLI. `cli_path`: nullopt locates the Claude Code CLI; "" adds no CLI folder; a path adds
// its folder (and its link target's folder).
Environment enrich_env_for_cli(const std::optional<Environment>& base = std::nullopt,
                               const std::optional<std::string>& cli_path = std::nullopt);

// (true, path) when find_claude_cli finds the CLI; otherwise (false, a user message telling
// whether npm has it installed but unreachable or not installed at all).
std::pair<bool, std::string> check_cli_installed();
// Trimmed output of `npm bin -g` when it exits with 0 (and prints something).
std::optional<std::string> get_npm_global_bin();
// First word of `CLI --version` ("2.1.42 (Claude Code)" -> "2.1.42") when it exits with 0;
// nullopt `cli_path` uses find_claude_cli.
std::optional<std::string> get_cli_version(const std::optional<std::string>& cli_path = std::nullopt);
// True when the dotted `current` version is at least `minimum`; false when either has a part
// that is not a number.
bool check_min_version(std::string_view current, std::string_view minimum);

// `name` looked up on a PATH value (the backend's own when nullopt) without probing it: the
// first entry holding an executable that is not a folder. Starts nothing, never throws.
std::optional<std::string> find_program_on_path(const std::string& name,
                                                std::optional<std::string_view> path_value = std::nullopt);

}  // namespace quorvanel
