// backend/ecosystem/sync.h: the one entry through which the backend gets a project's agent
// files written. It assembles the instruction text (claude_md_generator.h), the skills
// (built-in < global < project, merged file by file into a temporary folder, filtered by the
// project's enabled list) and the MCP servers (global < project, with the project's secret
// values; global secrets never reach a project) and hands them to the adapters.
//
//   sync_project_artifacts: after a change, render to every active platform.
//   prepare_runner_workspace: before an agent tool starts, render that tool's platform only,
//     with the project's default servers when it has none and the "filesystem" server pinned
//     to the project folder.
//
// The merged skills folder ("skills_merged_*" in the system's temporary folder) lives for one
// call and is removed on every way out of it, exceptions included; it is made only when an
// adapter's skills folder differs from the merged skills.
//
// Threads: any thread but the event loop (files). Calls may run at once for one project (the
// skill mirror of each tool folder is serialised by its adapter, other files are written
// last-writer-wins).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/ecosystem/platform_adapter.h"

namespace quorvanel {

// Which parts a sync renders.
struct SyncParts {
  bool instructions = true;
  bool skills = true;
  bool mcp = true;
};

// Renders the chosen parts to every active platform; answers one SyncResult per active
// platform, keyed by platform id ("claude", "codex", "gemini" in that order). A failure of one
// platform is logged ("同步平台 <id> 失败: ...") and named in its `errors`; the next platform
// is rendered all the same. Throws only when preparing the sources fails (copying skills into
// the merged folder, writing the project's mcp.json, neutral data of the wrong shape); then no
// platform is rendered.
std::map<std::string, SyncResult> sync_project_artifacts(const std::filesystem::path& project_dir,
                                                         std::string_view reason = "unknown", SyncParts parts = {});

// Renders the project for one agent tool before it starts: `platform` is a platform id or a
// provider type (get_adapter), `provider_config` the provider instance's configuration (or
// null), handed to render_mcp. Never throws: a failure ends the rendering, is logged
// ("准备 <platform> workspace 失败: ...") and named in the answer's `errors`.
SyncResult prepare_runner_workspace(const std::filesystem::path& project_dir, std::string_view platform,
                                    const nlohmann::json* provider_config = nullptr);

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
