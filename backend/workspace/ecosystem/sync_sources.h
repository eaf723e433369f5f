// backend/workspace/ecosystem/sync_sources.h: the sources the workspace sync (sync.h) assembles for
// one render: the merged skills (built-in < global < project, filtered by the enabled list)
// and the merged MCP servers (global < project, with the project's secret values).
//
// Threads: any thread but the event loop (files).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/workspace/ecosystem/platform_adapter.h"

namespace quorvanel {

// The merged skills folder of one call: a new folder "skills_merged_XXXXXX" in the system's
// temporary folder, removed (errors ignored) when the object goes.
class MergedSkillsDir {
 public:
  MergedSkillsDir();
  ~MergedSkillsDir();
  MergedSkillsDir(const MergedSkillsDir&) = delete;
  MergedSkillsDir& operator=(const MergedSkillsDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The entries of the merged skills (sorted as skill_tree_entries gives them): the skill
// folders (those holding SKILL.md) of the built-in set, the global store and the project
// store, a file of a later source replacing the same-named file of an earlier one, without
// every skill the project's enabled list does not name (an empty list keeps all). A failure
// of the global store is logged ("合并全局 skills 失败") and its skills are left out.
std::vector<SkillTreeEntry> merged_skill_entries(const std::filesystem::path& project_dir);

// Builds the merged skills folder of the project in `merged`. A render builds it only when an
// adapter's skills are not up to date with the merged entries (skills_up_to_date), so an
// unchanged project costs no copy.
void _build_filtered_skills_dir(const std::filesystem::path& project_dir, const MergedSkillsDir& merged);

struct MergedMcp {
  nlohmann::ordered_json servers = nlohmann::ordered_json::object();  // name -> server
  std::vector<std::string> global_server_names;  // global servers no project server overrides
};

// The global servers (without their secret values) followed by the project's, a project
// server replacing a global one of the same name in its place. A failure of the global store
// is logged ("读取全局 MCP 失败") and counts as no global servers.
MergedMcp _merge_global_mcp(const nlohmann::ordered_json& project_mcp);

// The server map the adapters get: a copy of `merged.servers` with the project's secret env
// values (mcp.local.json) added to the servers they belong to, and no `env` at all on a
// global-only server.
nlohmann::ordered_json _merge_mcp_with_local_env(const std::filesystem::path& project_dir, const MergedMcp& merged);

}  // namespace quorvanel
