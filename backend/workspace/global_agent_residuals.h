// backend/workspace/global_agent_residuals.h: leftovers of MCP servers and skills in the
// agent tools' user files and in the registered projects: found, judged, and removed on
// request.
//
// A residual item is one place where a name exists: the global store's own source, an entry
// of a tool's user settings or config (or a skill folder of a tool's user skill folder), a
// project's neutral source, or an entry or folder rendered into a project. The scan says of
// each whether some source still calls for it (`expected`), whether it is `stale`, and whether
// the system may delete it on its own authority (`safe_to_cleanup`): a tool's user entry only
// when the projection manifest holds the name (the system made it), a project's rendered
// entry only when the project's files are generated from a neutral store.
//
// Target ids name the places ("source:mcp:<name>", "native_global:<platform>:<kind>:<name>",
// "project:<id>:<platform>:<kind>:<name>", "project:<id>:neutral:...", "project:<id>:missing:..."),
// the name always last, so it may hold colons.
//
// The module reads the store through what its caller hands it (StoreAccess): the store's
// paths and readers, its backups and the Codex block removal (global_agent_store.h). The
// projects' neutral files are read here directly (.kelvory/agent: mcp.json, mcp.local.json,
// skills/, enabled-skills.json), without the one-time migration a render would run.
//
// Threads: any thread but the event loop (files). No state of its own; the cleanup writes
// under the caller's lock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel::global_agent_residuals {

// One place where a name exists; fields that are not set are left out of its JSON object.
struct ResidualItem {
  std::string id;
  std::string kind;   // "mcp" or "skill"
  std::string name;
  std::string scope;  // "quorvanel_global", "native_global", "project", "project_rendered"
  std::optional<std::string> platform;  // "claude", "codex", "gemini"
  std::optional<std::string> project_id;
  std::string path;
  std::optional<bool> exists;
  std::optional<bool> expected;
  std::optional<bool> stale;
  bool safe_to_cleanup = false;
  std::optional<std::string> reason;
  std::optional<std::string> source;
  std::optional<std::string> warning;

  // {"id", "kind", "name", "scope", "platform", "project_id", "path", "exists", "expected",
  // "stale", "safe_to_cleanup", "reason", "source", "warning"}, in that order.
  nlohmann::ordered_json to_json() const;
};
nlohmann::ordered_json to_json(const std::vector<ResidualItem>& items);

// The store's paths (nothing is created by asking).
struct PathAccess {
  std::function<std::filesystem::path()> global_mcp_path;
  std::function<std::filesystem::path()> global_skills_dir;
  std::function<std::filesystem::path()> claude_settings_path;
  std::function<std::filesystem::path()> claude_local_settings_path;
  std::function<std::filesystem::path()> claude_global_skills_dir;
  std::function<std::filesystem::path()> codex_global_config_path;
  std::function<std::filesystem::path()> codex_global_skills_dir;
  std::function<std::filesystem::path()> gemini_global_settings_path;
  std::function<std::filesystem::path()> gemini_global_skills_dir;
};

// What the scan and the cleanup use of the store.
struct StoreAccess {
  PathAccess paths;
  // The store's mcp.json ({"servers": {...}}).
  std::function<nlohmann::ordered_json()> read_global_mcp;
  // Whether the manifest section ("mcp" or "skills") holds the name.
  std::function<bool(std::string_view section, const std::string& name)> manifest_has_entry;
  // A JSON file holding an object; `fallback` when it is missing or unusable.
  std::function<nlohmann::ordered_json(const std::filesystem::path&, const nlohmann::ordered_json& fallback)> read_json;
  // Whether the user's Codex config at the path defines the server.
  std::function<bool(const std::filesystem::path&, const std::string& name)> codex_mcp_exists;
  // Backups of a file and of a folder (the copy's path; nothing when there was nothing to copy).
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> backup_file;
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> backup_tree;
  // A Codex config text without the tables of the names; throws for a text it can't edit.
  std::function<std::string(const std::string& text, const std::set<std::string>& names)> remove_codex_mcp_blocks;
};

// The servers a Codex config text defines (the keys of its table mcp_servers, in document
// order). A text that does not parse is read statement by statement; one that can't be
// split at all defines none.
std::vector<std::string> codex_mcp_server_names(std::string_view text);

// The places of one name: the store's source first (when `include_source`), then the tools'
// user places (Claude, Codex, Gemini), then every registered project in registry order.
// `kind` "mcp" looks for a server, any other kind for a skill. With `stale_only`, only the
// places that exist and are stale. A skill name that is not one plain path component has no
// places.
std::vector<ResidualItem> scan_residuals(std::string_view kind, const std::string& name, bool include_source,
                                         bool stale_only, const StoreAccess& store);

// The places of every name of the kind that exists anywhere (store, tools' user files,
// registered projects), names in sorted order, without the store's source; an id appears once.
std::vector<ResidualItem> scan_all_residuals(std::string_view kind, bool stale_only, const StoreAccess& store);

// Removes the places named by `target_ids`, in order: {"success": true, "cleaned": [ids],
// "skipped": [ids, or id + ": " + error]}. The ids are the places the user confirmed from a
// scan: they are not scanned again, and `safe_to_cleanup` (the scan's advice) is not asked;
// ids of a store source, a project's neutral source or missing folder, an unknown platform or
// project, and a skill name that is not one path component are skipped. A well-formed id is
// cleaned whether or not its entry was still there. What is removed from the tools' user files
// and folders is backed up first; a project's rendered files are generated and are not. One
// failing id never stops the others.
nlohmann::ordered_json cleanup_residuals(const std::vector<std::string>& target_ids, const StoreAccess& store);

}  // namespace quorvanel::global_agent_residuals
