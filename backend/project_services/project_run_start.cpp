#include "backend/project_services/project_run_start.h"

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/run_services.h"
#include "backend/orchestration/verification/project_files.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/random_id.h"

namespace quorvanel {
namespace {

http::Task<void> run_start_detached(std::string project_id, RunStart start, std::shared_ptr<RunReadySignal> ready) {
  StartOutcome outcome = co_await start(ready);
  if (!outcome.started) get_logger("project_control")->warn("项目 {} 的开发未启动: {}", project_id, outcome.error);
}

}  // namespace

http::Task<RunStartReport> start_run_and_report(std::string project_id, RunStart start) {
  // A store the run must write that refuses it (a lock or statistics file that is a link)
  // refuses the start: the caller is told (ConflictError, the route's 409), nothing starts.
  auto check = [project_id] {
    std::optional<nlohmann::ordered_json> record = registry_record(project_id);
    const std::string path = record ? text_field(*record, "path") : std::string();
    if (!path.empty()) check_run_stores(path);
  };
  co_await http::run_blocking(check);
  auto ready = std::make_shared<RunReadySignal>();
  http::spawn(run_start_detached(project_id, std::move(start), ready));
  RunStartReport report;
  report.ready = co_await ready->wait(RUN_READY_WAIT);
  if (!report.ready) {
    get_logger("project_control")->info("项目 {} 的开发引擎在 2 秒内未就绪", project_id);
    co_return report;
  }
  report.started = ready->started();
  report.error = ready->error();
  co_return report;
}

void start_run_detached(std::string project_id, RunStart start) {
  http::spawn(run_start_detached(std::move(project_id), std::move(start), nullptr));
}

bool dev_run_live(const std::string& project_id, bool paused_counts) {
  const std::optional<std::string> status = orchestrator().get_project_status(project_id);
  if (status && (*status == "running" || *status == "initializing" || (paused_counts && *status == "paused"))) return true;
  return cli_task_manager().has_running_task(project_id, "dev");
}

std::optional<nlohmann::ordered_json> registry_record(const std::string& project_id) {
  return project_data::get_project(project_id);
}

std::string new_project_id() { return uuid4().substr(0, 8); }

nlohmann::ordered_json read_json_file_or_throw(const std::filesystem::path& path) {
  JsonFileRead read = read_json_file(path);
  if (read.ok()) return std::move(read.value);
  if (read.kind == JsonFileRead::Kind::kAbsent) throw std::runtime_error("文件不存在: " + path.string());
  throw std::runtime_error(path.string() + ": " + read.error);
}

bool has_feature_list(const std::filesystem::path& project_dir) {
  std::error_code ec;
  return std::filesystem::exists(task_lists::list_path(project_dir, task_lists::TaskList::feature), ec);
}

}  // namespace quorvanel
