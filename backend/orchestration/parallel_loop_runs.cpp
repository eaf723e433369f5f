#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "backend/agents/agent_runner.h"
#include "backend/agents/cli_api_error.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/error_store.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/loop_sync.h"
#include "backend/orchestration/dev_data.h"
#include "backend/orchestration/feature_lock.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/parallel_loop.h"
#include "backend/projects/task_queue_service.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/trace_context.h"

namespace quorvanel {
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

auto parallel_log() {
  static auto logger = get_logger("parallel_loop");
  return logger;
}


// What an agent answers when its session raised.
SessionResult parallel_failure_result() { return SessionResult{}; }


}  // namespace

Orchestrator& ParallelLoopMixin::parallel_engine() { return static_cast<Orchestrator&>(*this); }

http::Task<StartOutcome> ParallelLoopMixin::start_project_parallel(std::string project_id, fs::path project_dir,
                                                                   std::string user_prompt, std::string mode,
                                                                   int max_parallel) {
  (void)project_dir;
  (void)user_prompt;
  (void)mode;
  (void)max_parallel;
  parallel_log()->warn("start_project_parallel {}: the parallel run is not available", project_id);
  co_return StartOutcome{false, "并行开发 " + std::string(ENGINE_PART_NOT_BUILT)};
}

http::Task<SessionResult> ParallelLoopMixin::_run_parallel_agent(CliJob job, std::string project_id, fs::path project_dir,
                                                                 std::string agent_id,
                                                                 std::shared_ptr<FeatureLock> lock_manager,
                                                                 std::shared_ptr<ProjectState> state,
                                                                 std::optional<std::string> provider_id,
                                                                 std::vector<std::string> fallback_provider_ids) {
  (void)job;
  (void)project_dir;
  (void)lock_manager;
  (void)state;
  (void)provider_id;
  (void)fallback_provider_ids;
  parallel_log()->warn("_run_parallel_agent {} {}: not available", project_id, agent_id);
  co_return parallel_failure_result();
}

}  // namespace quorvanel
