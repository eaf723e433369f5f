// backend/agents/runner_workspace.h: what the runners ask of the agent workspace.
//
// The agent workspace (backend/workspace/ecosystem/sync.h) renders a project's neutral agent
// configuration (instructions, skills, MCP servers) into each agent tool's own files. The
// runners call these two functions and no other part of it. Rendering never stops a run:
// every failure is logged and swallowed here.
//
// Threads: any thread but the event loop (files).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvanel {

// When a Claude Code runner is made: the project's skills for every active agent tool
// (the workspace sync with the reason "cli_runner_init", instruction files and MCP off).
// Failures are logged at debug level.
void sync_runner_skills(const std::filesystem::path& project_dir);

// Just before a runner starts its tool: the instruction file, skills and MCP configuration of
// that tool's platform ("claude", "codex" or "gemini"), given the provider instance's stored
// record (or none). Failures are logged as warnings.
void prepare_workspace_before_start(const std::filesystem::path& project_dir, std::string_view platform,
                                    const std::optional<nlohmann::json>& provider_record);

// Before the Codex tool starts for an instance with a base address: the project's Codex files
// rendered again with that address. Failures are logged as warnings ("prepare_runner_workspace
// 失败: ...，base_url 可能不生效").
void prepare_codex_workspace_for_base_url(const std::filesystem::path& project_dir, std::string_view base_url);

}  // namespace quorvanel
