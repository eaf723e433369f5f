// backend/services/global_agent_store.h: the user's global agent configuration (MCP servers
// and skills that apply to every project), kept in the data folder's agent/global:
//   mcp.json          {"servers": {name: server}}
//   mcp.local.json    {"servers": {name: {"env": {...}}}}: the secret values, owner-only (0600)
//   skills/           one folder per skill (a folder with SKILL.md)
//   projections.json  the projection manifest: what the system owns in the tools' user files,
//                     and the record of the one-time import ("legacy")
//   backups/          copies of native files taken before they were changed, one folder per
//                     second ("%Y%m%d%H%M%S", local time), never pruned
//
// This module holds the store's reading side that project renders use, the one-time import of
// the user's Claude Code configuration, and the re-render of every registered project. The
// store files are written atomically; a store file that exists but does not hold a JSON
// object is set aside ("<name>.broken-<time>") before it is replaced, never overwritten.
//
// Project renders run above this module (the workspace sync); the re-render reaches them
// through ProjectRenderHooks, made at start-up (backend/main/service_wiring.cpp).
//
// Threads: any thread but the event loop (files). The import holds the manifest's file lock
// (projections.json.lock), so two first renders never import twice; once the import is done
// the readers take no lock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel::global_agent_store {

// The platform MCP server that every project gets; never a global server.
inline constexpr std::string_view kSystemMcpServer = "quorvanel-platform";
bool is_system_mcp_server(std::string_view name);

// What the store takes from the application: a process-wide record
// (backend/utils/process_object.h).
struct ProjectRenderHooks {
  // Renders one project's agent files (all parts) for the given reason. Without it the
  // re-render of every project renders nothing.
  std::function<void(const std::filesystem::path& project_dir, const std::string& reason)> sync_project;
};

// Paths (absolute; nothing is created by asking).
std::filesystem::path global_root();  // <data folder>/agent/global
std::filesystem::path global_mcp_path();
std::filesystem::path global_mcp_local_path();
std::filesystem::path global_skills_dir();
std::filesystem::path manifest_path();
std::filesystem::path backups_dir();
// The user's Claude Code files the import reads.
std::filesystem::path claude_settings_path();        // ~/.claude/settings.json
std::filesystem::path claude_local_settings_path();  // ~/.claude/settings.local.json
std::filesystem::path claude_global_skills_dir();    // ~/.claude/skills

// A store JSON file; `fallback` when it is missing, does not parse (warning "读取 JSON 失败:
// <path>") or does not hold an object.
nlohmann::ordered_json _read_json(const std::filesystem::path& path, const nlohmann::ordered_json& fallback);

// The server files: an object that always has "servers". The readers run the import check
// first; the writers create the global root and add an empty "servers" when it is missing.
nlohmann::ordered_json read_global_mcp();
nlohmann::ordered_json read_global_mcp_local();
void write_global_mcp(const nlohmann::ordered_json& data);
void write_global_mcp_local(const nlohmann::ordered_json& data);

// The manifest with its missing top-level keys filled ("version" 1, "mcp", "skills", "legacy").
nlohmann::ordered_json read_manifest();
void write_manifest(const nlohmann::ordered_json& manifest);

// In `manifest`: creates the entry of `name` in the section `kind` ("mcp" or "skills") when
// needed, and sets `source`, `managed` true and `updated_at` now; `projections` (an empty
// object when absent) and `hash` stay.
void _set_manifest_entry(nlohmann::ordered_json& manifest, std::string_view kind, const std::string& name,
                         std::string_view source = "quorvanel_global");

// The effective configuration of one server: a copy of `config` with the `env` of its entry in
// `local` (the content of mcp.local.json) merged into its `env`, local values winning.
nlohmann::ordered_json _mcp_with_local_env(const std::string& name, const nlohmann::ordered_json& config,
                                           const nlohmann::ordered_json& local);

// A deep copy of the servers of mcp.json (an object; anything else reads as none), each
// server turned into its effective configuration when `include_local_env` is true. Project
// renders ask without the local values, so no global secret reaches a project's files.
nlohmann::ordered_json effective_global_mcp_servers(bool include_local_env = true);

// Copies a file (times and mode kept) or a folder whole into the backup folder of the current
// second, under its own name (an earlier copy of that name there is replaced). Nothing when
// the path does not exist; a failed copy is logged ("备份文件失败: ..." / "备份目录失败: ...")
// and answers nothing.
std::optional<std::filesystem::path> _backup_file(const std::filesystem::path& path);
std::optional<std::filesystem::path> _backup_tree(const std::filesystem::path& path);

// The one-time import of the user's Claude Code servers and skills (at most once per data
// folder). Answers {"migrated": false, "already_migrated": true, "conflicts": []} once done,
// else {"migrated" (anything imported), "imported_mcp", "imported_skills", "conflicts",
// "backups"}. When it imported anything it re-renders every registered project with the
// reason "global_legacy_migration". Throws for files it can't write; the record is then not
// written, so the next reader tries again.
nlohmann::ordered_json ensure_legacy_migrated();

// The manifest's "legacy" record (after the import check).
nlohmann::ordered_json migration_status();

// Renders every project of the registry, in registry order: {"synced": [ids], "errors":
// {id: text}}; a project whose path is empty or missing gets "project_path_missing", a render
// that throws is logged ("全局配置同步项目失败: <path>") and its text recorded.
nlohmann::ordered_json sync_all_known_projects(std::string_view reason = "global_agent_update");

}  // namespace quorvanel::global_agent_store
