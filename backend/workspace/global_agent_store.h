// backend/workspace/global_agent_store.h: the user's global agent configuration (MCP servers
// and skills that apply to every project), kept in the data folder's agent/global:
//   mcp.json          {"servers": {name: server}}
//   mcp.local.json    {"servers": {name: {"env": {...}}}}: the secret values, owner-only (0600)
//   skills/           one folder per skill (a folder with SKILL.md)
//   projections.json  the projection manifest: what the system owns in the tools' user files,
//                     and the record of the one-time import ("legacy")
//   backups/          copies of native files and folders taken before they were changed or
//                     deleted: one folder per operation, never pruned
//
// The store is the one source of that configuration; the agent tools' user-level files are
// projections of it (global_agent_projections.cpp):
//   ~/.claude/settings.json        mcpServers: each server as mcp.json holds it (no secrets)
//   ~/.claude/settings.local.json  mcpServers: {name: {"env": secret env}} (owner-only)
//   ~/.gemini/settings.json        mcpServers: each server with its secret env merged in
//   ~/.codex/config.toml           one table per server, headed by MANAGED_MARKER
//   ~/.{claude,codex,gemini}/skills/<name>   a copy of the store's skill folder
// Those files are shared with the user: only the names the manifest holds (managed names)
// are the system's to overwrite and delete; everything else in them stays as it is. A user
// file is replaced atomically (temporary file, fsync, rename), keeping its mode and a link to
// it; a file that then holds secret values is made owner-only. A user settings file that does
// not parse, or whose mcpServers is not an object, is left alone with a warning. The Codex
// config is edited table by table: its tables are found by parsing (a bare, quoted or
// single-quoted key name the same table), a server's sub-tables go with it, and the result
// must parse before it replaces the file.
//
// Each operation that backs something up does it into a folder of its own under backups
// (named by the local time to the second, "%Y%m%d%H%M%S", with "-001", "-002", ... added when
// another operation took that name), an item under its path relative to the home folder
// (".claude/settings.json"); a second backup of the same item within one operation keeps the
// first copy.
//
// The store files are written atomically; a store file that exists but does not hold a JSON
// object is set aside ("<name>.broken-<time>") before it is replaced, never overwritten.
// Changes take the store's lock (projections.json.lock), one writer at a time across threads
// and processes; project renders only read.
//
// Project renders run above this module (the workspace sync); the re-render reaches them
// through ProjectRenderHooks, made at start-up (backend/app/service_wiring.cpp).
//
// Threads: any thread but the event loop (files). Once the one-time import is done the
// readers take no lock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/workspace/global_agent_residuals.h"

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
// The agent tools' user files (the import reads the Claude ones).
std::filesystem::path claude_settings_path();         // ~/.claude/settings.json
std::filesystem::path claude_local_settings_path();   // ~/.claude/settings.local.json
std::filesystem::path claude_global_skills_dir();     // ~/.claude/skills
std::filesystem::path codex_global_config_path();     // ~/.codex/config.toml
std::filesystem::path codex_global_skills_dir();      // ~/.codex/skills
std::filesystem::path gemini_global_settings_path();  // ~/.gemini/settings.json
std::filesystem::path gemini_global_skills_dir();     // ~/.gemini/skills

// The line before each table the system keeps in the user's Codex config.
inline constexpr std::string_view MANAGED_MARKER = "# Managed by Quorvanel global MCP";

// The user's Codex config could not be edited safely (it does not parse, is not UTF-8, or
// the edit would not leave valid TOML); nothing was written.
class CodexConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A store JSON file; `fallback` when it is missing, does not parse (warning "读取 JSON 失败:
// <path>") or does not hold an object.
nlohmann::ordered_json _read_json(const std::filesystem::path& path, const nlohmann::ordered_json& fallback);

// The server files: an object that always has "servers". The readers only read (the import
// runs at start-up or with the first change, never for a reader); the writers create the
// global root and add an empty "servers" when it is missing.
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

// The backups of one operation: the first backup claims the operation's folder in backups,
// the others go into it. Nothing is copied for a path that does not exist; a failed copy is
// logged ("备份文件失败: ..." / "备份目录失败: ...") and answers nothing, and the operation goes
// on. Answers the copy's path.
class BackupSession {
 public:
  std::optional<std::filesystem::path> backup_file(const std::filesystem::path& path);  // times and mode kept
  std::optional<std::filesystem::path> backup_tree(const std::filesystem::path& path);  // a folder whole
  // The operation's folder, once a backup was made.
  const std::optional<std::filesystem::path>& folder() const { return folder_; }

 private:
  std::optional<std::filesystem::path> copy_target(const std::filesystem::path& path);
  std::optional<std::filesystem::path> folder_;
};

// One backup, in a folder of its own.
std::optional<std::filesystem::path> _backup_file(const std::filesystem::path& path);
std::optional<std::filesystem::path> _backup_tree(const std::filesystem::path& path);

// Lower-case hex SHA-256 of the canonical JSON text of a value (keys sorted, no blanks).
std::string _stable_hash(const nlohmann::ordered_json& value);
// The stable hash of the list of [relative path ("/" between components), SHA-256 of the
// bytes] of every file below `dir`, in the order of the paths compared component by component.
std::string _hash_tree(const std::filesystem::path& dir);

// The skills of the store: the folders in skills holding SKILL.md, sorted.
std::vector<std::string> get_global_skill_names();

// Whether the manifest section ("mcp", or "skills"/"skill") holds the name.
bool _manifest_has_entry(std::string_view kind, const std::string& name);

// The one-time import of the user's Claude Code servers and skills (at most once per data
// folder). Answers {"migrated": false, "already_migrated": true, "conflicts": []} once done,
// else {"migrated" (anything imported), "imported_mcp", "imported_skills", "conflicts",
// "backups"}. When it imported anything it projects the store into the tools' user files (a
// failure there is logged: the import stands) and re-renders every registered project with
// the reason "global_legacy_migration". Throws for files it can't write before the record is
// written; the next change (or start) then tries again. It runs at start-up and before every
// change of the store; readers (the listing and export routes) never run it.
nlohmann::ordered_json ensure_legacy_migrated();

// What the listing shows of the import, read without running it: the answer of
// ensure_legacy_migrated once the record says it ran, else {"migrated": false,
// "already_migrated": false, "conflicts": []}.
nlohmann::ordered_json legacy_migration_answer();

// The manifest's "legacy" record.
nlohmann::ordered_json migration_status();

// Renders every project of the registry, in registry order: {"synced": [ids], "errors":
// {id: text}}; a project whose path is empty or missing gets "project_path_missing", a render
// that throws is logged ("全局配置同步项目失败: <path>") and its text recorded.
nlohmann::ordered_json sync_all_known_projects(std::string_view reason = "global_agent_update");

// ---- Lifecycle (each runs the import check first) ----

// Saves a global server: {"success": true, "message", "projection_status"}, or, changing
// nothing, {"conflict": true, "conflicts": [...]} for the reserved name ("system_reserved")
// and for a name that the user's own entries in the tools' files hold (residual items with
// reason "unmanaged_native_global") unless `force` (the store then takes the name over,
// backing up the user's files first). With `env_provided`, a non-empty `env` becomes the
// server's secret env and an empty or null one deletes it. Projects the server and re-renders
// every project ("global_mcp_upsert"). Throws std::invalid_argument for a configuration that
// is not an object (or whose args, env_vars or env have the wrong type).
nlohmann::ordered_json upsert_global_mcp(const std::string& name, const nlohmann::ordered_json& server_config,
                                         const nlohmann::ordered_json& env, bool env_provided = false,
                                         bool force = false);

// Deletes a global server: its entries in the store, its projections (managed names only),
// then re-renders every project ("global_mcp_delete"), stops the server's processes (not
// those of projects that keep a server of that name of their own) and scans for stale
// residuals: {"success": true, "message", "residuals", "process_cleanup", "restart_required"},
// or {"success": false, "not_found": true, "message"}.
nlohmann::ordered_json remove_global_mcp(const std::string& name);

// After the caller wrote the skill's folder in skills: projects it and re-renders every project
// ("global_skill_upsert"): {"success": true, "projection_status"}. Throws UnsafePathError
// for a name that is not one plain path component.
nlohmann::ordered_json sync_global_skill_dir(const std::string& name);

// Deletes a global skill and (managed names only) its copies in the tools' user skill
// folders, backed up first; re-renders every project ("global_skill_delete"):
// {"success": true, "message", "residuals", "restart_required"}, or {"success": false,
// "not_found": true, "message"}. Throws UnsafePathError for a bad name.
nlohmann::ordered_json remove_global_skill(const std::string& name);

// The backup folders, newest first: [{"name", "path", "file_count", "files" (at most 20,
// relative to the folder)}].
nlohmann::ordered_json list_backups();

// A zip archive of mcp.json, mcp.local.json (every env value masked), projections.json and the
// files below skills, named by their paths relative to the data folder's agent folder
// ("global/..."); links, special files and files that resolve outside that folder are left
// out. Throws std::length_error when the files exceed 256 MiB together.
std::string export_global_config_zip();

// ---- Projections (global_agent_projections.cpp) ----

// Projects one server (or, without a name, every server of mcp.json) into the three tools'
// user files and records it in the manifest; names mcp.json does not hold are skipped.
void sync_global_mcp(const std::optional<std::string>& name = std::nullopt);
// Projects one skill into the three tools' user skill folders (nothing when its store folder
// is missing). A target that differs and is not the system's last copy is backed up first.
void sync_global_skill(const std::string& name);
// Every server, then every skill.
void sync_global_projections();
// Removes a server's entries from the three tools' user files, backing up each file it changes.
void remove_mcp_projection(const std::string& name, BackupSession& backups);
void remove_mcp_projection(const std::string& name);

// The user's own entries of the tools' user files that stand in the way of the name (none
// when the manifest holds it): residual items with reason "unmanaged_native_global".
nlohmann::ordered_json find_unmanaged_native_conflicts(std::string_view kind, const std::string& name);
// {"claude", "codex", "gemini"}: "synced" when the name is in that tool's user files, else "missing".
nlohmann::ordered_json projection_status(std::string_view kind, const std::string& name);

// The writes of one server's projection. `secret_env` is null or an object.
void _project_claude_mcp(const std::string& name, const nlohmann::ordered_json& config,
                         const nlohmann::ordered_json& secret_env);
void _project_gemini_mcp(const std::string& name, const nlohmann::ordered_json& effective, bool carries_secret = false);
void _project_codex_mcp(const std::string& name, const nlohmann::ordered_json& effective, bool carries_secret = false);

// The table written for one server, MANAGED_MARKER first: command, args, url, env, env_vars
// and cwd (no other key), lines joined with line feeds, no final line feed.
std::string _codex_mcp_block(const std::string& name, const nlohmann::ordered_json& config);
// The Codex config text without the tables of `names` (sub-tables, the marker line before
// them and the blank lines after them included; comments after a table's last line stay),
// lines joined with line feeds, trailing blank space trimmed, one final line feed when
// anything is left. Throws CodexConfigError for a text that does not parse, or when a name
// is defined in a way that can't be removed by lines (inside an inline table).
std::string _remove_codex_mcp_blocks(const std::string& text, const std::set<std::string>& names);
// Whether the Codex config at `path` defines the server (however its key is written).
bool _codex_mcp_exists(const std::filesystem::path& path, const std::string& name);
// TOML basic string escapes (backslash, double quote, line feed, control characters), without
// the quotes; and a TOML array of escaped strings.
std::string _escape_toml_str(std::string_view text);
std::string _to_toml_array(const nlohmann::ordered_json& list);

// ---- Residual entry points (global_agent_residuals.h, with the store's paths and readers) ----

// What the residual module reads and writes through; backups go to `backups`.
global_agent_residuals::StoreAccess _store_access(BackupSession& backups);
std::vector<global_agent_residuals::ResidualItem> scan_residuals(std::string_view kind, const std::string& name,
                                                                 bool include_source = true, bool stale_only = false);
std::vector<global_agent_residuals::ResidualItem> scan_all_residuals(std::string_view kind, bool stale_only = true);
nlohmann::ordered_json cleanup_residuals(const std::vector<std::string>& target_ids);

}  // namespace quorvanel::global_agent_store
