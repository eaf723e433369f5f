#include "backend/issues/fixes/issue_scheduler.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/issues/fixes/issue_engine_hooks.h"
#include "backend/issues/fixes/issue_fix_router.h"
#include "backend/issues/fixes/issue_routes.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger scheduler_log{"issue_scheduler"};

const ojson& scheduler_analysis(const ojson& issue) {
  static const ojson none = ojson::object();
  auto it = issue.find("ai_analysis");
  return it != issue.end() && it->is_object() ? *it : none;
}

}  // namespace

IssueScheduler& issue_scheduler() { return process_object<IssueScheduler>(); }

std::vector<DueDeferredRecord> find_due_deferred(double now, const std::function<ojson(const fs::path&)>& list_queued,
                                                 const std::shared_ptr<spdlog::logger>& log) {
  std::vector<DueDeferredRecord> due;
  ojson projects;
  try {
    projects = project_data::load_projects();
  } catch (const std::exception& e) {
    log->error("读取项目列表失败: {}", e.what());
    return due;
  }
  for (const auto& [project_id, record] : projects.items()) {
    const std::string path = text_field(record, "path");
    if (path.empty()) continue;
    try {
      for (const auto& item : list_queued(fs::path(path))) {
        if (compact_text_at(item, "fix_mode") != "deferred") continue;
        const std::string scheduled_at = compact_text_at(item, "scheduled_at");
        if (scheduled_at.empty()) continue;
        auto at = parse_zoned_iso_time(scheduled_at);
        if (!at) {
          log->warn("scheduled_at 格式错误 {}: not ISO 8601 with a UTC offset", scheduled_at);
          continue;
        }
        if (now < *at) continue;
        due.push_back({project_id, fs::path(path), compact_text_at(item, "id")});
      }
    } catch (const std::exception& e) {
      log->error("检查项目 {} 失败: {}", project_id, e.what());
    }
  }
  return due;
}

std::string deferred_requirement_text(const ojson& issue) {
  const ojson& analysis = scheduler_analysis(issue);
  std::string text = "[Issue修复] " + compact_text_at(issue, "title");
  text += "\n问题描述: " + compact_text_at(issue, "description");
  if (auto s = compact_text_at(issue, "fix_suggestion"); !s.empty()) text += "\n修复建议: " + s;
  if (auto s = compact_text_at(analysis, "root_cause"); !s.empty()) text += "\n根因分析: " + s;
  if (auto s = compact_text_at(analysis, "fix_suggestion"); !s.empty()) text += "\n修复方案: " + s;
  return text;
}

ojson build_deferred_issue_task(const ojson& issue) {
  const ojson& analysis = scheduler_analysis(issue);
  const std::string id = compact_text_at(issue, "id");
  const std::string description = compact_text_at(issue, "description");
  std::string files;
  if (auto it = analysis.find("affected_files"); it != analysis.end() && it->is_array())
    for (const auto& f : *it) files += (files.empty() ? "" : ", ") + (f.is_string() ? f.get<std::string>() : f.dump());
  ojson task = ojson::object();
  task["id"] = id;
  task["category"] = "issuefix";
  task["description"] = "[Issue修复] " + compact_text_at(issue, "title") + ": " +
                        (analysis.contains("root_cause") ? compact_text_at(analysis, "root_cause") : description);
  task["priority"] = 1;
  task["passes"] = false;
  task["status"] = "pending";
  task["source"] = "issue";
  task["issue_id"] = id;
  task["issue_ids"] = ojson::array({id});
  task["steps"] = ojson::array({"问题描述: " + description, "修复建议: " + compact_text_at(issue, "fix_suggestion"),
                                "根因分析: " + compact_text_at(analysis, "root_cause"),
                                "修复方案: " + compact_text_at(analysis, "fix_suggestion"), "涉及文件: " + files});
  return task;
}

std::string write_deferred_issue_task(const fs::path& project_dir, const ojson& issue) {
  ojson task = build_deferred_issue_task(issue);
  const std::string id = task["id"];
  task_lists::modify_list(project_dir, task_lists::TaskList::issue, [&](ojson& tasks) {
    detach_issues_from_tasks(tasks, {id}, id);
    tasks.push_back(task);
    return true;
  });
  return id;
}

DeferredFixScheduler::DeferredFixScheduler(IssueSchedulerOptions options, std::shared_ptr<spdlog::logger> log,
                                           Texts texts)
    : log_(std::move(log)), options_(std::move(options)), texts_(texts) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

DeferredFixScheduler::~DeferredFixScheduler() {
  // A loop still waiting ends at its next wake without coming back here.
  ++loop_->generation;
}

void DeferredFixScheduler::start() {
  if (loop_->running.exchange(true)) return;
  http::spawn(run_loop(loop_, ++loop_->generation, log_, texts_));
}

void DeferredFixScheduler::stop() {
  ++loop_->generation;
  loop_->running = false;
}

bool DeferredFixScheduler::in_progress(const std::string& project_id, const std::string& id) const {
  return in_progress_.count({project_id, id}) > 0;
}

http::Task<void> DeferredFixScheduler::run_loop(std::shared_ptr<LoopState> state, uint64_t generation,
                                                std::shared_ptr<spdlog::logger> log, Texts texts) {
  // Only the state, the log and the texts are used until the generation is checked: the
  // scheduler may be gone by the time the loop runs or wakes.
  const auto current = [&] { return state->generation.load() == generation; };
  if (current()) log->info("{}", texts.started);
  const auto interval = current() ? options_.interval : std::chrono::milliseconds(0);
  while (current()) {
    try {
      co_await http::sleep_for(interval);
    } catch (const http::Cancelled&) {
      break;
    }
    if (!current()) break;
    try {
      co_await check_all_projects();
    } catch (const http::Cancelled&) {
      break;
    } catch (const std::exception& e) {
      log->error("{}{}", texts.failure, e.what());
    }
  }
  if (current()) state->running = false;
  log->info("{}", texts.stopped);
}

http::Task<std::vector<std::pair<std::string, std::string>>> DeferredFixScheduler::check_all_projects() {
  std::vector<std::pair<std::string, std::string>> started;
  const double now = epoch_seconds(options_.now());
  auto scan = [this, now] {
    auto list = [this](const fs::path& dir) { return list_queued(dir); };
    return find_due_deferred(now, list, log_);
  };
  std::vector<DueDeferredRecord> due = co_await http::run_blocking(scan);
  for (auto& item : due) {
    if (in_progress(item.project_id, item.id)) continue;
    log_->info("触发延迟修复: project={} {}={}", item.project_id, texts_.record, item.id);
    in_progress_.insert({item.project_id, item.id});
    started.emplace_back(item.project_id, item.id);
    http::spawn(trigger_deferred_fix(item.project_id, item.dir, item.id));
  }
  co_return started;
}

IssueScheduler::IssueScheduler(IssueSchedulerOptions options)
    : DeferredFixScheduler(std::move(options), scheduler_log(),
                           Texts{"Issue 调度器已启动", "Issue 调度器已停止", "Issue 调度器异常: ", "issue"}) {}

ojson IssueScheduler::list_queued(const fs::path& project_dir) const {
  return list_issues(project_dir, std::nullopt, std::string("queued_for_fix"));
}

http::Task<void> IssueScheduler::trigger_deferred_fix(std::string project_id, fs::path project_dir,
                                                      std::string issue_id) {
  in_progress_.insert({project_id, issue_id});
  std::string error;
  try {
    auto read = [&] { return get_issue(project_dir, issue_id); };
    std::optional<ojson> issue = co_await http::run_blocking(read);
    if (issue && compact_text_at(*issue, "status") == "queued_for_fix") {
      std::string feature_id;
      const auto add = issue_engine_hooks().add_requirement;
      if (!cli_task_manager().has_running_task(project_id, "dev")) {
        if (add) {
          ojson answer = co_await add(project_id, deferred_requirement_text(*issue));
          auto features = answer.is_object() ? answer.find("new_features") : answer.end();
          if (answer.is_object() && compact_text_at(answer, "error").empty() && features != answer.end() &&
              features->is_array() && !features->empty() && features->front().is_object())
            feature_id = task_lists::task_id_text(features->front().value("id", ojson("")));
          else
            scheduler_log()->info("需求添加未产生新功能 {}: {}", issue_id, compact_text_at(answer, "error"));
        } else {
          scheduler_log()->info("requirement addition not available; deferred task for {}", issue_id);
        }
      }
      auto finish = [&] {
        std::string id = feature_id.empty() ? write_deferred_issue_task(project_dir, *issue) : feature_id;
        update_issue(project_dir, issue_id, ojson{{"status", "fixing"}, {"feature_id", id}});
        return id;
      };
      const std::string linked = co_await http::run_blocking(finish);
      if (const auto& emit = issue_engine_hooks().emit) {
        try {
          emit(project_id, ojson{{"type", "issue_update"},
                                 {"data", {{"issue_id", issue_id}, {"status", "fixing"}, {"feature_id", linked}}}});
        } catch (const std::exception& e) {
          scheduler_log()->warn("issue_update emit failed for {}: {}", issue_id, e.what());
        }
      } else {
        scheduler_log()->warn("issue_update emit failed for {}: the development engine is not available", issue_id);
      }
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    scheduler_log()->error("触发修复失败 {}: {}", issue_id, error);
    auto fail = [&] { update_issue(project_dir, issue_id, ojson{{"status", "failed"}}); };
    try {
      co_await http::run_blocking(fail);
    } catch (const std::exception& e) {
      scheduler_log()->error("标记 issue 失败状态失败 {}: {}", issue_id, e.what());
    }
  }
  in_progress_.erase({project_id, issue_id});
}

}  // namespace quorvanel
