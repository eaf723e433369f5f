/*
 * Renders a project's neutral agent configuration into the files of the agent tools, either for
 * the active platforms (sync_project_artifacts) or for the one a runner is about to use
 * (prepare_runner_workspace). Skills and MCP servers are each merged from layers, with the
 * project's own layer overriding the global one, and the adapters then write the merged result.
 * Skills are merged as a list of entries first and become a temporary folder only when an adapter
 * has to copy them. Failures inside an adapter are collected in its SyncResult, so one platform's
 * trouble does not stop the others.
 */
#include "backend/workspace/ecosystem/sync.h"

#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <cerrno>
#include <system_error>

#include "backend/workspace/ecosystem/agent_resources.h"
#include "backend/workspace/ecosystem/claude_md_generator.h"
#include "backend/workspace/ecosystem/mcp_availability.h"
#include "backend/workspace/ecosystem/neutral_store.h"
#include "backend/workspace/ecosystem/platform_registry.h"
#include "backend/workspace/ecosystem/sync_sources.h"
#include "backend/workspace/global_agent_store.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

const NamedLogger workspace_sync_log{"sync"};

// The error_code overloads make an entry that can't be examined count as "not a skill" instead of
// ending the merge with an exception.
bool workspace_sync_has_skill_md(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec) && fs::is_regular_file(dir / "SKILL.md", ec);
}

// Adds the skill folders (those holding SKILL.md) of `source` to the merged entries: a file
// of a later source replaces the same-named file of an earlier one, other files stay.
void workspace_sync_merge_from(const fs::path& source, std::map<fs::path, SkillTreeEntry>& merged) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return;
  std::vector<fs::path> skills;
  for (const auto& entry : fs::directory_iterator(source)) {
    if (workspace_sync_has_skill_md(entry.path())) skills.push_back(entry.path());
  }
  // The map orders the merged entries by itself; sorting here fixes the order in which skipped
  // entries are logged, as directory iteration promises none.
  std::sort(skills.begin(), skills.end());
  std::vector<std::string> skipped;
  for (const auto& skill : skills) {
    const fs::path name = skill.filename();
    // The skill folder needs its own entry because skill_tree_entries lists paths below it. If an
    // earlier source has review/SKILL.md and review/notes.md and this one only review/SKILL.md,
    // the result takes SKILL.md from here and keeps the earlier notes.md.
    merged[name] = SkillTreeEntry{name, skill, true};
    for (auto& e : skill_tree_entries(skill, skipped)) {
      fs::path rel = name / e.rel;
      merged[rel] = SkillTreeEntry{rel, std::move(e.file), e.is_dir};
    }
  }
  for (const auto& note : skipped) workspace_sync_log()->warn("合并 skills 时跳过 {}: {}", source.string(), note);
}

// The merged skills of one render: their entries, and the folder holding them, made when the
// first adapter that needs it asks (an adapter whose skills are up to date never does).
class WorkspaceSyncSkills {
 public:
  // The entries are read once, so every adapter rendered through this object works from the same
  // list.
  explicit WorkspaceSyncSkills(const fs::path& project_dir) : entries_(merged_skill_entries(project_dir)) {}

  std::vector<RenderedFile> render(AgentPlatformAdapter& adapter, const fs::path& project_dir,
                                   std::vector<std::string>& errors) {
    if (adapter.skills_up_to_date(entries_, project_dir)) return {};
    if (!folder_) {
      folder_.emplace();
      materialize_skill_tree(entries_, folder_->path());
    }
    return adapter.render_skills(folder_->path(), project_dir, errors);
  }

 private:
  std::vector<SkillTreeEntry> entries_;
  // Owns the temporary folder, which is deleted together with this object; adapters must have
  // finished copying by then.
  std::optional<MergedSkillsDir> folder_;
};

// Answers a reference into `data` (or to a shared empty object), so `data` must outlive the
// result. Missing or null "servers" count as no servers, while any other non-object value throws.
const ojson& workspace_sync_servers_of(const ojson& data) {
  static const ojson empty = ojson::object();
  if (!data.is_object()) return empty;
  auto it = data.find("servers");
  if (it == data.end() || it->is_null()) return empty;
  if (!it->is_object()) throw NeutralStoreError("mcp.json 的 servers 应为对象");
  return *it;
}

// The rendered server map of a project's MCP data: only the servers an agent tool gets here
// (mcp_availability.h), so that the tool files name no server that is not there; a runner's
// tool also gets the file tools of the project folder where they are installed.
ojson workspace_sync_rendered_servers(const fs::path& project_dir, const ojson& project_mcp, bool for_runner) {
  // Availability is applied last, on the fully merged map, so it covers global and project servers
  // alike.
  ojson rendered = _merge_mcp_with_local_env(project_dir, _merge_global_mcp(project_mcp));
  apply_mcp_availability(rendered, project_dir, /*add_filesystem=*/for_runner);
  return rendered;
}

}  // namespace

MergedSkillsDir::MergedSkillsDir() {
  // mkdtemp overwrites the six X characters in place, hence a writable string that afterwards
  // holds the real path.
  std::string pattern = (fs::temp_directory_path() / "skills_merged_XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    throw std::system_error(errno, std::generic_category(), "create merged skills folder in " + pattern);
  path_ = pattern;
}

MergedSkillsDir::~MergedSkillsDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor; the folder
  // is then simply left behind.
  fs::remove_all(path_, ec);
}

std::vector<SkillTreeEntry> merged_skill_entries(const fs::path& project_dir) {
  std::map<fs::path, SkillTreeEntry> merged;
  // The order of the three merges sets the precedence: platform skills first, global ones over
  // them, the project's last.
  workspace_sync_merge_from(platform_skills_dir(), merged);
  try {
    global_agent_store::ensure_legacy_migrated();
    workspace_sync_merge_from(global_agent_store::global_skills_dir(), merged);
  } catch (const std::exception& e) {
    // A failing global store does not end the merge: what was merged so far stays and the
    // project's skills are still added.
    workspace_sync_log()->warn("合并全局 skills 失败: {}", e.what());
  }
  workspace_sync_merge_from(get_project_skills_dir(project_dir).resolved(), merged);

  const std::vector<std::string> enabled = read_enabled_skills(project_dir);
  std::vector<SkillTreeEntry> entries;
  entries.reserve(merged.size());
  // Walking the map gives paths sorted component by component, the order skills_up_to_date expects
  // of its entries.
  for (auto& [rel, entry] : merged) {
    // An empty enabled list means no filter. Otherwise the first path component, the skill's name,
    // decides: review/docs/a.md is kept only when "review" is listed.
    if (!enabled.empty() && std::find(enabled.begin(), enabled.end(), rel.begin()->string()) == enabled.end()) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// `merged` should be freshly made, as materialize_skill_tree expects no entries of the same names
// in its target.
void _build_filtered_skills_dir(const fs::path& project_dir, const MergedSkillsDir& merged) {
  materialize_skill_tree(merged_skill_entries(project_dir), merged.path());
}

MergedMcp _merge_global_mcp(const ojson& project_mcp) {
  MergedMcp merged;
  try {
    global_agent_store::ensure_legacy_migrated();
    merged.servers = global_agent_store::effective_global_mcp_servers(/*include_local_env=*/false);
  } catch (const std::exception& e) {
    workspace_sync_log()->warn("读取全局 MCP 失败: {}", e.what());
    merged.servers = ojson::object();
  }
  // Copied before the project's servers are laid over the map, since afterwards the two origins
  // could no longer be told apart.
  const ojson global_names = merged.servers;
  const ojson& project_servers = workspace_sync_servers_of(project_mcp);
  // A project server replaces a global one of the same name whole; their fields are not combined.
  // With global {a, b} and project {b, c} the map holds a, b and c, b is the project's, and only a
  // is listed as global.
  for (auto it = project_servers.begin(); it != project_servers.end(); ++it) merged.servers[it.key()] = it.value();
  for (auto it = global_names.begin(); it != global_names.end(); ++it) {
    if (!project_servers.contains(it.key())) merged.global_server_names.push_back(it.key());
  }
  return merged;
}

ojson _merge_mcp_with_local_env(const fs::path& project_dir, const MergedMcp& merged) {
  if (merged.servers.empty()) return ojson::object();
  ojson rendered = merged.servers;
  auto global_only = [&](const std::string& name) {
    return std::find(merged.global_server_names.begin(), merged.global_server_names.end(), name) !=
           merged.global_server_names.end();
  };
  const ojson local = read_neutral_mcp_local(project_dir);
  auto local_servers = local.find("servers");
  if (local_servers != local.end() && local_servers->is_object()) {
    for (auto it = local_servers->begin(); it != local_servers->end(); ++it) {
      // Local values reach only servers the project itself defines; a local entry never adds a
      // server or touches a global-only one.
      if (!rendered.contains(it.key()) || global_only(it.key()) || !it.value().is_object()) continue;
      auto env = it.value().find("env");
      if (env == it.value().end() || !env->is_object() || env->empty()) continue;
      ojson& server = rendered[it.key()];
      if (!server.is_object()) continue;
      if (!server.contains("env") || !server["env"].is_object()) server["env"] = ojson::object();
      // Merged variable by variable with the local value winning: {A:1, B:2} and local {B:3, C:4}
      // give {A:1, B:3, C:4}.
      for (auto var = env->begin(); var != env->end(); ++var) server["env"][var.key()] = var.value();
    }
  }
  // Global-only servers lose their "env" altogether, so values set in the global store do not land
  // in the project's files through this map.
  for (const auto& name : merged.global_server_names) {
    if (rendered.contains(name) && rendered[name].is_object()) rendered[name].erase("env");
  }
  return rendered;
}

// The inputs shared by all platforms are prepared before the loop, and a failure there reaches the
// caller; only failures inside the loop are turned into `errors`.
std::map<std::string, SyncResult> sync_project_artifacts(const fs::path& project_dir, std::string_view reason,
                                                         SyncParts parts) {
  workspace_sync_log()->info("sync_project_artifacts: reason={}, dir={}", reason, project_dir.string());
  auto adapters = get_active_adapters();

  const std::string content = parts.instructions ? build_instructions_content(project_dir) : std::string();
  std::optional<WorkspaceSyncSkills> merged_skills;
  if (parts.skills) merged_skills.emplace(project_dir);
  ojson servers = ojson::object();
  if (parts.mcp) {
    ojson data = read_neutral_mcp(project_dir);
    ensure_platform_mcp(project_dir, data);
    servers = workspace_sync_rendered_servers(project_dir, data, false);
  }

  std::map<std::string, SyncResult> results;
  for (auto& adapter : adapters) {
    SyncResult result;
    result.platform_id = std::string(adapter->platform_id());
    // One try covers all three steps: if the skills fail, the instructions already rendered stay
    // in the result and the MCP step is skipped for this platform.
    try {
      if (parts.instructions && !content.empty()) result.instructions = adapter->render_instructions(content, project_dir, false);
      if (parts.skills) result.skills = merged_skills->render(*adapter, project_dir, result.errors);
      if (parts.mcp) result.mcp = adapter->render_mcp(servers, project_dir, nullptr);
    } catch (const std::exception& e) {
      workspace_sync_log()->error("同步平台 {} 失败: {}", result.platform_id, e.what());
      result.errors.push_back(e.what());
    }
    results.emplace(result.platform_id, std::move(result));
  }
  return results;
}

SyncResult prepare_runner_workspace(const fs::path& project_dir, std::string_view platform,
                                    const nlohmann::json* provider_config) {
  SyncResult result;
  // Set before anything in the try block can fail, so even an early failure gives a result that
  // names its platform.
  result.platform_id = _normalize_provider_type(platform);
  try {
    workspace_sync_log()->info("prepare_runner_workspace: platform={}, dir={}", platform, project_dir.string());
    auto adapter = get_adapter(platform);
    result.platform_id = std::string(adapter->platform_id());

    const std::string content = build_instructions_content(project_dir);
    if (!content.empty()) result.instructions = adapter->render_instructions(content, project_dir, false);
    {
      // The inner block ends the life of the merged skills, and of their temporary folder, before
      // the MCP work starts.
      WorkspaceSyncSkills merged_skills(project_dir);
      result.skills = merged_skills.render(*adapter, project_dir, result.errors);
    }

    ojson data = read_neutral_mcp(project_dir);
    // A project without servers gets its neutral MCP data initialised, an existing map goes
    // through ensure_platform_mcp instead. A malformed "servers" throws here and ends up in
    // `errors`.
    if (workspace_sync_servers_of(data).empty()) {
      data = initialize_neutral_mcp(project_dir);
    } else {
      ensure_platform_mcp(project_dir, data);
    }
    ojson servers = workspace_sync_rendered_servers(project_dir, data, true);
    if (servers.contains(FILESYSTEM_MCP_SERVER_NAME))
      workspace_sync_log()->info("[prepare_runner_workspace] 强制注入 filesystem: {}",
                                 fs::weakly_canonical(fs::absolute(project_dir)).string());
    result.mcp = adapter->render_mcp(servers, project_dir, provider_config);
  } catch (const std::exception& e) {
    // Logging or growing the error list can itself throw; the inner try lets the partly filled
    // result be returned even then.
    try {
      workspace_sync_log()->error("准备 {} workspace 失败: {}", platform, e.what());
      result.errors.push_back(e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      result.errors.push_back("未知错误");
    } catch (...) {
    }
  }
  return result;
}

// Gives the server map of a runner without rendering it through an adapter. Unlike
// prepare_runner_workspace it lets exceptions pass to the caller.
nlohmann::ordered_json runner_mcp_servers(const fs::path& project_dir) {
  ojson data = read_neutral_mcp(project_dir);
  if (!data.is_object()) data = ojson::object();
  // Replacing a "servers" value of the wrong type with an empty object means the type check in
  // workspace_sync_servers_of does not throw on this path.
  if (!data.contains("servers") || !data["servers"].is_object()) data["servers"] = ojson::object();
  // An entry already stored under this name is kept; the generated one only fills the gap, in
  // memory.
  if (!data["servers"].contains(kPlatformMcpServerName))
    data["servers"][std::string(kPlatformMcpServerName)] = _project_api_mcp_config(project_dir);
  return workspace_sync_rendered_servers(project_dir, data, true);
}

}  // namespace quorvanel
