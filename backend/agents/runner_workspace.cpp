#include "backend/agents/runner_workspace.h"

#include <nlohmann/json.hpp>

#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace {

[[maybe_unused]] auto runner_workspace_log() {
  static auto l = get_logger("cli_runner");
  return l;
}

}  // namespace

// The workspace sync (sync_project_artifacts and prepare_runner_workspace of
// backend/ecosystem) is being added to the agent workspace; these two calls go here once it
// is there. Until then a runner starts its tool with the files the workspace last rendered.
void sync_runner_skills(const std::filesystem::path& project_dir) { (void)project_dir; }

void prepare_workspace_before_start(const std::filesystem::path& project_dir, std::string_view platform,
                                    const std::optional<nlohmann::json>& provider_record) {
  (void)project_dir;
  (void)platform;
  (void)provider_record;
}

}  // namespace quorvanel
