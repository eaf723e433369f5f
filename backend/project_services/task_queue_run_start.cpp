/*
 * Launches engine work for a queue and folds what happened into a single outcome. For the issue
 * queue it gathers issue ids from the tasks, publishes their state on a worker thread, then hands
 * run_issue_fix to a detached start; other queues wait for a report on resume_coding. Failures
 * become an untriggered outcome with an error text, except a client disconnect, which passes
 * through.
 */
#include "backend/project_services/task_queue_run_start.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "backend/foundation/stores/issue_data.h"
#include "backend/issues/fixes/issue_fix_router.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/project_services/project_run_start.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

const NamedLogger task_queue_run_log{"task_queue_run_start"};

// The distinct issues of the tasks: each task's `issue_ids`, else its `issue_id`.
std::vector<std::string> issues_of_tasks(const ordered_json& tasks) {
  // First-seen order is kept and non-string or empty ids are dropped: tasks with issue_ids [a, b]
  // and then issue_id a give a, b.
  std::vector<std::string> ids;
  auto add = [&ids](const ordered_json& id) {
    if (!id.is_string() || id.get<std::string>().empty()) return;
    if (std::find(ids.begin(), ids.end(), id.get<std::string>()) == ids.end()) ids.push_back(id.get<std::string>());
  };
  for (const ordered_json& task : tasks) {
    auto many = task.find("issue_ids");
    if (many != task.end() && many->is_array() && !many->empty()) {
      for (const ordered_json& id : *many) add(id);
    } else if (auto one = task.find("issue_id"); one != task.end()) {
      add(*one);
    }
  }
  return ids;
}

// Every issue of the tasks announced "executing" with its title (empty for a missing issue).
void announce_issues_executing(const std::string& project_id, const fs::path& project_dir, const ordered_json& tasks) {
  for (const std::string& issue_id : issues_of_tasks(tasks)) {
    // The try sits inside the loop so that one unreadable issue does not keep the others from
    // being announced.
    try {
      std::optional<ordered_json> issue = get_issue(project_dir, issue_id);
      emit_issue_update(project_id, issue_id, "executing", issue ? text_field(*issue, "title") : "");
    } catch (const std::exception& e) {
      task_queue_run_log()->debug("issue {} 的执行状态未发出: {}", issue_id, e.what());
    }
  }
}

// The engine's issue-fix run to its end; a failure is the run's refusal (logged by the caller).
http::Task<StartOutcome> run_issue_fix(std::string project_id, fs::path project_dir) {
  // The await below lasts until the fix run ends, so this value is returned only after a run that
  // did not throw.
  StartOutcome outcome{.started = true};
  try {
    co_await orchestrator().resume_bug_fix(project_id, project_dir);
  } catch (const std::exception& e) {
    outcome = StartOutcome{.started = false, .error = e.what()};
  }
  co_return outcome;
}

}  // namespace

http::Task<TaskQueueRunStart> start_task_queue_run(std::string project_id, fs::path project_dir, std::string queue,
                                                   ordered_json tasks) {
  TaskQueueRunStart outcome;
  const fs::path dir = project_dir;
  try {
    if (queue == "issue") {
      // Awaited before the start, so the announcements are attempted before the fix run is
      // launched.
      auto announce = [project_id, dir, tasks = std::move(tasks)] { announce_issues_executing(project_id, dir, tasks); };
      co_await http::run_blocking(announce);
      // Captures are copies because the detached run can outlive this coroutine's frame.
      RunStart start = [project_id, dir](std::shared_ptr<RunReadySignal>) { return run_issue_fix(project_id, dir); };
      start_run_detached(project_id, start);
      outcome.triggered = true;
    } else {
      RunStart start = [project_id, dir](std::shared_ptr<RunReadySignal> ready) {
        return orchestrator().resume_coding(project_id, dir, ready);
      };
      RunStartReport report = co_await start_run_and_report(project_id, start);
      // Only a report that is ready and not started counts as refused; without a ready report the
      // start is taken as still going on.
      outcome.triggered = !report.ready || report.started;
      if (!outcome.triggered) outcome.error = report.error.empty() ? std::string(RUN_NOT_STARTED_MESSAGE) : report.error;
    }
  } catch (const http::ClientDisconnected&) {
    throw;
  } catch (const std::exception& e) {
    outcome.triggered = false;
    outcome.error = e.what();
  }
  if (outcome.error) task_queue_run_log()->warn("项目 {} 的任务未开始执行: {}", project_id, *outcome.error);
  co_return outcome;
}

}  // namespace quorvanel
