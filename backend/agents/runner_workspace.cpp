/*
 * Passes the runners' requests on to the workspace sync and keeps its failures away from them.
 * Errors arrive in two ways, as a list in the result and as exceptions; both preparing functions
 * log either kind and return normally, so a caller gets no sign of failure except the log.
 */
#include "backend/agents/runner_workspace.h"

#include <nlohmann/json.hpp>

#include "backend/workspace/ecosystem/sync.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace {

const NamedLogger runner_workspace_log{"cli_runner"};

}  // namespace

void sync_runner_skills(const std::filesystem::path& project_dir) {
  try {
    sync_project_artifacts(project_dir, "cli_runner_init", SyncParts{.instructions = false, .skills = true, .mcp = false});
  } catch (const std::exception& e) {
    runner_workspace_log()->debug("CLI runner 初始化时同步技能失败: {}", e.what());
  }
}

void prepare_workspace_before_start(const std::filesystem::path& project_dir, std::string_view platform,
                                    const std::optional<nlohmann::json>& provider_record) {
  try {
    // The callee takes a pointer, with null for no record; it points into the caller's optional,
    // which outlives the call.
    SyncResult result = prepare_runner_workspace(project_dir, platform, provider_record ? &*provider_record : nullptr);
    for (const auto& error : result.errors)
      runner_workspace_log()->warn("准备 {} workspace 时出错，继续启动: {}", std::string(platform), error);
  } catch (const std::exception& e) {
    runner_workspace_log()->warn("准备 {} workspace 失败，继续启动: {}", std::string(platform), e.what());
  }
}

void prepare_codex_workspace_for_base_url(const std::filesystem::path& project_dir, std::string_view base_url) {
  try {
    // A record made up of just the address stands in for the stored one. It is a local, so its
    // address is valid only during the call below.
    const nlohmann::json provider = {{"base_url", std::string(base_url)}};
    SyncResult result = prepare_runner_workspace(project_dir, "codex", &provider);
    for (const auto& error : result.errors)
      runner_workspace_log()->warn("prepare_runner_workspace 失败: {}，base_url 可能不生效", error);
  } catch (const std::exception& e) {
    runner_workspace_log()->warn("prepare_runner_workspace 失败: {}，base_url 可能不生效", e.what());
  }
}

}  // namespace quorvanel
