#include "backend/issues/bugs/bug_scheduler.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/issues/bugs/bug_fix.h"
#include "backend/issues/bugs/bug_store.h"
#include "backend/issues/fixes/issue_routes.h"
#include "backend/issues/fixes/issue_scheduler.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> bug_scheduler_log() { return get_logger("bug_scheduler"); }

struct DueBug {
  std::string project_id;
  fs::path dir;
  std::string bug_id;
};

}  // namespace

BugScheduler& bug_scheduler() { return process_object<BugScheduler>(); }

BugScheduler::BugScheduler(BugSchedulerOptions options) : options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

void BugScheduler::start() {
  if (running_.exchange(true)) return;
  http::spawn(run_loop(++generation_));
}

void BugScheduler::stop() {
  ++generation_;
  running_ = false;
}

bool BugScheduler::in_progress(const std::string& project_id, const std::string& bug_id) const {
  return in_progress_.count({project_id, bug_id}) > 0;
}

http::Task<void> BugScheduler::run_loop(uint64_t generation) {
  bug_scheduler_log()->info("调度器已启动");
  while (generation_.load() == generation) {
    try {
      co_await http::sleep_for(options_.interval);
    } catch (const http::Cancelled&) {
      break;
    }
    if (generation_.load() != generation) break;
    try {
      co_await check_all_projects();
    } catch (const http::Cancelled&) {
      break;
    } catch (const std::exception& e) {
      bug_scheduler_log()->error("调度器异常: {}", e.what());
    }
  }
  if (generation_.load() == generation) running_ = false;
  bug_scheduler_log()->info("调度器已停止");
}

http::Task<std::vector<std::pair<std::string, std::string>>> BugScheduler::check_all_projects() {
  std::vector<std::pair<std::string, std::string>> started;
  const double now = epoch_seconds(options_.now());
  auto scan = [now]() -> std::vector<DueBug> {
    std::vector<DueBug> due;
    ojson projects;
    try {
      projects = project_data::load_projects();
    } catch (const std::exception& e) {
      bug_scheduler_log()->error("读取项目列表失败: {}", e.what());
      return due;
    }
    for (const auto& [project_id, record] : projects.items()) {
      const std::string path = text_field(record, "path");
      if (path.empty()) continue;
      try {
        for (const auto& bug : list_bug_reports(path, std::nullopt, std::string("queued_for_fix"))) {
          if (text_field(bug, "fix_mode") != "deferred") continue;
          const std::string scheduled_at = text_field(bug, "scheduled_at");
          if (scheduled_at.empty()) continue;
          auto at = parse_zoned_iso_time(scheduled_at);
          if (!at) {
            bug_scheduler_log()->warn("scheduled_at 格式错误 {}: not ISO 8601 with a UTC offset", scheduled_at);
            continue;
          }
          if (now < *at) continue;
          due.push_back({project_id, fs::path(path), text_field(bug, "id")});
        }
      } catch (const std::exception& e) {
        bug_scheduler_log()->error("检查项目 {} 失败: {}", project_id, e.what());
      }
    }
    return due;
  };
  std::vector<DueBug> due = co_await http::run_blocking(scan);
  for (auto& item : due) {
    if (in_progress(item.project_id, item.bug_id)) continue;
    bug_scheduler_log()->info("触发延迟修复: project={} bug={}", item.project_id, item.bug_id);
    in_progress_.insert({item.project_id, item.bug_id});
    started.emplace_back(item.project_id, item.bug_id);
    http::spawn(trigger_deferred_fix(item.project_id, item.dir, item.bug_id));
  }
  co_return started;
}

http::Task<void> BugScheduler::trigger_deferred_fix(std::string project_id, fs::path project_dir, std::string bug_id) {
  in_progress_.insert({project_id, bug_id});
  std::string error;
  try {
    // The bug's issue, queued as a deferred fix that is due now.
    auto prepare = [&]() -> std::string {
      auto bug = get_bug_report(project_dir, bug_id);
      if (!bug || text_field(*bug, "status") != "queued_for_fix") return "";
      const std::string issue_id = ensure_bug_issue(project_dir, *bug);
      auto issue = get_issue(project_dir, issue_id);
      const std::string status = issue ? text_field(*issue, "status") : "";
      if (status != "fixing" && status != "queued_for_fix" && status != "executing")
        update_issue(project_dir, issue_id,
                     ojson{{"status", "queued_for_fix"},
                           {"fix_mode", "deferred"},
                           {"scheduled_at", bug->value("scheduled_at", ojson(nullptr))}});
      return issue_id;
    };
    const std::string issue_id = co_await http::run_blocking(prepare);
    if (!issue_id.empty()) {
      if (!issue_scheduler().in_progress(project_id, issue_id))
        co_await issue_scheduler().trigger_deferred_fix(project_id, project_dir, issue_id);
      auto follow = [&]() -> std::optional<ojson> {
        auto issue = get_issue(project_dir, issue_id);
        const std::string status = issue ? text_field(*issue, "status") : "";
        if (status == "queued_for_fix") return std::nullopt;  // still under way elsewhere
        ojson fields = {{"status", bug_status_for_issue(status)}};
        if (issue && issue->contains("feature_id") && !(*issue)["feature_id"].is_null())
          fields["feature_id"] = json_text((*issue)["feature_id"]);
        return update_bug_report(project_dir, bug_id, fields);
      };
      std::optional<ojson> bug = co_await http::run_blocking(follow);
      if (bug) {
        const std::string status = text_field(*bug, "status");
        ojson extra = ojson::object();
        if (status == "fixing") extra["feature_id"] = bug->value("feature_id", ojson(nullptr));
        emit_bug_update(project_id, bug_id, status, "", extra);
        if (status == "fixing") bug_scheduler_log()->info("Bug {} 已转为 issue 延迟修复 issue={}", bug_id, issue_id);
      }
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    bug_scheduler_log()->error("触发修复失败 {}: {}", bug_id, error);
    auto fail = [&] { update_bug_report(project_dir, bug_id, ojson{{"status", "failed"}}); };
    try {
      co_await http::run_blocking(fail);
    } catch (const std::exception& e) {
      bug_scheduler_log()->error("标记 bug 失败状态失败 {}: {}", bug_id, e.what());
    }
  }
  in_progress_.erase({project_id, bug_id});
}

}  // namespace quorvanel
