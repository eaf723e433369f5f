// backend/workspace/agent_update_metadata.h: where each skill and MCP server of a project came
// from, and what the source and the copy looked like at the last sync, so that listings can
// tell "update available" from "modified locally". Two files in the project's .kelvory/agent:
// skills-meta.json {"version": 1, "skills": {...}} and mcp-meta.json {"version": 1,
// "servers": {...}}; the skill folders, mcp.json and mcp.local.json are never changed here.
//
// Threads: any thread but the event loop (files are hashed, read and written). Each
// read-modify-write of a metadata file holds its lock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvanel {

class SystemPath;

// Refusal of a sync from a source (the routes answer it with 400 and its text).
class UpdateSourceError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// SHA-256 over every regular file below `dir` (sorted by relative path): path, NUL, bytes,
// NUL. A .DS_Store directly in the folder and anything in a .git folder are left out; links
// to folders are not followed. With `project` (a project's own skill) a link that leads out of
// that folder is left out. "" when `dir` is not a folder.
std::string hash_skill_dir(const std::filesystem::path& dir,
                           const std::optional<std::filesystem::path>& project = std::nullopt);
// SHA-256 of the canonical JSON text of a server entry (null counts as {}).
std::string hash_mcp_config(const nlohmann::ordered_json& entry);

SystemPath skills_meta_path(const std::filesystem::path& project_path);
SystemPath mcp_meta_path(const std::filesystem::path& project_path);

// A source index: an ordered object from key ("type:id" and, for some, the bare id) to
// {source_type, source_id, source_hash, path | config}.
nlohmann::ordered_json build_skill_source_index(const nlohmann::ordered_json& visible_skills);
nlohmann::ordered_json build_project_skill_source_index(const std::filesystem::path& builtin_dir,
                                                        const std::filesystem::path& global_dir,
                                                        const nlohmann::ordered_json& visible_skills);
nlohmann::ordered_json build_mcp_source_index(const std::filesystem::path& project_path);

// The metadata view of one item (source_type, source_id, source_hash, current_source_hash,
// local_hash, synced_from, synced_at, updated_at, update_status). An item without an entry
// (a built-in skill deployed into the project, a default server, anything older than these
// files) gets one here, linked to the source its content equals; the file is written, under
// its lock, only when the entry differs from what was read, so a settled listing writes
// nothing.
nlohmann::ordered_json annotate_project_skill(const std::filesystem::path& project_path, const std::string& name,
                                              const std::filesystem::path& skill_dir,
                                              const nlohmann::ordered_json& source_index);
nlohmann::ordered_json annotate_project_mcp_server(const std::filesystem::path& project_path, const std::string& name,
                                                   const nlohmann::ordered_json& entry,
                                                   const std::optional<nlohmann::ordered_json>& source_index = std::nullopt);

void record_project_skill_sync(const std::filesystem::path& project_path, const std::string& name,
                               const std::filesystem::path& source_dir, const std::filesystem::path& project_skill_dir,
                               const std::string& source_type, const std::optional<std::string>& source_id = std::nullopt);
void record_project_skill_local_change(const std::filesystem::path& project_path, const std::string& name,
                                       const std::filesystem::path& skill_dir);
void remove_project_skill_meta(const std::filesystem::path& project_path, const std::string& name);
void remove_project_mcp_meta(const std::filesystem::path& project_path, const std::string& name);
void record_project_mcp_upsert(const std::filesystem::path& project_path, const std::string& name,
                               const nlohmann::ordered_json& entry);

// The recorded source of a skill; throws UpdateSourceError with the refusal's text.
nlohmann::ordered_json latest_skill_source(const std::filesystem::path& project_path, const std::string& name,
                                           const nlohmann::ordered_json& source_index);
// {"config": the source's entry, "meta": the new metadata entry} (written); throws
// UpdateSourceError.
nlohmann::ordered_json latest_mcp_source_config(const std::filesystem::path& project_path, const std::string& name);

}  // namespace quorvanel
