/*
 * Fixes a bug by way of an issue: the bug is tied to an issue, the issue is routed as a fix task,
 * and the bug's status then follows the issue's. route_bug_fix does the linking and leaves the bug
 * "queued_for_fix"; start_bug_fix needs that state and link, and either joins the fix run in
 * progress or starts the queue. Afterwards sync_bugs_with_issues copies issue outcomes back to the
 * bugs. The store functions block, so the coroutines here call them through run_blocking.
 */
#include "backend/issues/bugs/bug_fix.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <map>
#include <memory>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/issues/bugs/bug_store.h"
#include "backend/issues/fixes/issue_engine_hooks.h"
#include "backend/issues/fixes/issue_fix_router.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger bug_fix_log{"bug_fix"};

// The gate for both starting and syncing: a bug in another status, such as "analyzed" or
// "cancelled", is left as it is.
bool bug_fix_under_way(const std::string& status) { return status == "queued_for_fix" || status == "fixing"; }

bool fix_run_holds(const std::string& project_id) {
  return cli_task_manager().has_running_task(project_id, "issue-fix") ||
         cli_task_manager().has_running_task(project_id, "dev-bug-fix");
}

// Shared by the spawned stop and its waiter through a shared_ptr, so a stop that outlasts the wait
// still has a live object to write to.
struct StopOutcome {
  std::atomic<bool> done{false};
  std::string error;  // written before `done`
};

http::Task<void> bug_fix_run_stop(std::function<http::Task<void>(std::string, std::string)> stop, std::string project_id,
                                  std::shared_ptr<StopOutcome> outcome) {
  try {
    co_await stop(project_id, "bug_fix");
  } catch (const std::exception& e) {
    outcome->error = e.what();
  }
  // Set after a failed stop as well; otherwise the waiter would sit out the whole
  // BUG_FIX_STOP_WAIT before reporting the error.
  outcome->done = true;
}

// Asks the engine to stop the project's runs and waits at most BUG_FIX_STOP_WAIT; the stop
// that takes longer goes on by itself while the fix starts.
http::Task<void> bug_fix_stop_dev_run(std::string project_id) {
  auto stop = issue_engine_hooks().force_stop;
  if (!stop) {
    bug_fix_log()->info("停止项目 {} 失败: the development engine is not available", project_id);
    co_return;
  }
  auto outcome = std::make_shared<StopOutcome>();
  http::spawn(bug_fix_run_stop(stop, project_id, outcome));
  const auto until = std::chrono::steady_clock::now() + BUG_FIX_STOP_WAIT;
  // Polls by suspending, which leaves the event loop free to run the stop itself. The wait can
  // overrun the limit by about one 50 ms sleep.
  while (!outcome->done.load() && std::chrono::steady_clock::now() < until)
    co_await http::sleep_for(std::chrono::milliseconds(50));
  // `error` is read only once `done` is seen true, as the stop may still be writing it before
  // then.
  if (!outcome->done.load())
    bug_fix_log()->warn("停止项目 {} 失败: no answer within {} s", project_id, BUG_FIX_STOP_WAIT.count());
  else if (!outcome->error.empty())
    bug_fix_log()->warn("停止项目 {} 失败: {}", project_id, outcome->error);
  else
    bug_fix_log()->info("已强制停止项目 {} 的开发任务", project_id);
}

}  // namespace

// Finds the bug's issue in three steps: the linked one, then one the issue store took over, then a
// new one. Blocking, and it writes to both stores.
std::string ensure_bug_issue(const fs::path& project_dir, const ojson& bug) {
  const std::string bug_id = json_text_at(bug, "id");
  const ojson analysis = bug.contains("ai_analysis") && bug["ai_analysis"].is_object() ? bug["ai_analysis"] : ojson();
  std::string issue_id = json_text_at(bug, "issue_id");
  std::optional<ojson> found;
  // A link to an issue that no longer exists leaves `found` empty, so the later steps replace it.
  if (!issue_id.empty()) found = get_issue(project_dir, issue_id);
  if (!found && bug_id.rfind("bug_", 0) == 0) {
    // The issue store takes the bug file over once (same record under "issue_" + the rest).
    const std::string taken_over = "issue_" + bug_id.substr(4);
    // "bug_42" is looked up as "issue_42". The title must match too, since an equal number alone
    // does not prove it is the same record.
    auto candidate = get_issue(project_dir, taken_over);
    if (candidate && json_text_at(*candidate, "title") == json_text_at(bug, "title")) {
      issue_id = taken_over;
      found = candidate;
      // Marked as the bug's from now on.
      ojson context = candidate->contains("context") && (*candidate)["context"].is_object() ? (*candidate)["context"]
                                                                                           : default_issue_context();
      context["bug_id"] = bug_id;
      update_issue(project_dir, issue_id, ojson{{"source", "bug"}, {"context", context}});
    }
  }
  if (found) {
    // Without an analysis object on the bug, the issue keeps the analysis it already has.
    if (!analysis.is_null()) update_issue(project_dir, issue_id, ojson{{"ai_analysis", analysis}});
  } else {
    NewIssue issue;
    issue.source = "bug";
    issue.title = json_text_at(bug, "title");
    issue.description = json_text_at(bug, "description");
    issue.screenshots = bug.contains("screenshots") && bug["screenshots"].is_array() ? bug["screenshots"] : ojson::array();
    issue.status = "analyzed";
    issue.ai_analysis = analysis;
    ojson context = default_issue_context();
    context["trigger"] = "bug";
    context["bug_id"] = bug_id;
    issue.context = context;
    issue_id = json_text_at(create_issue(project_dir, issue), "id");
  }
  // Saving the link lets the next call find this issue in the first step instead of creating
  // another.
  update_bug_report(project_dir, bug_id, ojson{{"issue_id", issue_id}});
  return issue_id;
}

// The status is written last, so a throw while linking or routing leaves the bug without
// "queued_for_fix" from this call.
BugFixRouting route_bug_fix(const fs::path& project_dir, const std::string& bug_id) {
  auto bug = get_bug_report(project_dir, bug_id);
  if (!bug) throw NotFoundError("Bug " + bug_id + " 不存在");
  BugFixRouting out;
  out.issue_id = ensure_bug_issue(project_dir, *bug);
  ojson routed = route_issue_fix(project_dir, {out.issue_id});
  out.task_id = json_text(routed["execute_now"]["task_id"]);
  // Older bug tasks nothing works on would count as pending bugs for ever.
  remove_bug_tasks(project_dir, bug_id);
  auto updated = update_bug_report(project_dir, bug_id,
                                   ojson{{"status", "queued_for_fix"}, {"feature_id", out.task_id}, {"issue_id", out.issue_id}});
  // The bug was there at the start, but it can be deleted while the issue is being routed.
  if (!updated) throw NotFoundError("Bug " + bug_id + " 不存在");
  out.bug = *updated;
  return out;
}

std::string bug_status_for_issue(const std::string& issue_status) {
  if (issue_status == "executing" || issue_status == "fixing") return "fixing";
  if (issue_status == "queued_for_fix") return "queued_for_fix";
  if (issue_status == "awaiting_verification" || issue_status == "fixed") return "fixed";
  if (issue_status == "failed") return "failed";
  // Also the answer for an empty status, which sync_bugs_with_issues passes when the issue is
  // gone, and for one like "analyzed" where no fix is under way.
  return "cancelled";
}

// Works in two passes: the first compares bugs with their issues and notes the differences, the
// second applies them inside modify_bug_reports. Returns the changed records for the caller to
// announce.
std::vector<ojson> sync_bugs_with_issues(const fs::path& project_dir) {
  std::map<std::string, std::pair<std::string, std::string>> wanted;  // bug -> (issue id, new status)
  for (const auto& bug : list_bug_reports(project_dir)) {
    const std::string status = json_text_at(bug, "status");
    const std::string issue_id = json_text_at(bug, "issue_id");
    if (!bug_fix_under_way(status) || issue_id.empty()) continue;
    auto issue = get_issue(project_dir, issue_id);
    const std::string next = bug_status_for_issue(issue ? json_text_at(*issue, "status") : "");
    if (next != status) wanted[json_text_at(bug, "id")] = {issue_id, next};
  }
  std::vector<ojson> changed;
  if (wanted.empty()) return changed;
  modify_bug_reports(project_dir, [&](ojson& data) {
    const std::string stamp = utc_iso_micros_offset();
    for (auto& bug : data["reports"]) {
      auto it = wanted.find(json_text_at(bug, "id"));
      // Checked again because the reports may have changed since the first pass: a bug that was
      // cancelled or tied to another issue meanwhile must not get the outdated status.
      if (it == wanted.end() || !bug_fix_under_way(json_text_at(bug, "status")) ||
          json_text_at(bug, "issue_id") != it->second.first)
        continue;
      bug["status"] = it->second.second;
      bug["updated_at"] = stamp;
      // Copied after the edits, so callers see the new status and time.
      changed.push_back(bug);
    }
  });
  return changed;
}

void emit_bug_update(const std::string& project_id, const std::string& bug_id, const std::string& status,
                     const std::string& title, const ojson& extra) {
  try {
    const auto& emit = issue_engine_hooks().emit;
    // Thrown into the handler below, so a missing hook is logged like a failed send and does not
    // disturb the caller's work.
    if (!emit) throw std::runtime_error("the development engine is not available");
    ojson data = {{"bug_id", bug_id}, {"status", status}};
    if (!title.empty()) data["title"] = title;
    // Written last, so a key in `extra` replaces a standard one of the same name.
    if (extra.is_object())
      for (const auto& [key, value] : extra.items()) data[key] = value;
    emit(project_id, ojson{{"type", "bug_update"}, {"data", data}});
  } catch (const std::exception& e) {
    bug_fix_log()->debug("发送 bug 更新事件失败: {}", e.what());
  }
}

http::Task<void> start_bug_fix(std::string project_id, fs::path project_dir, std::string bug_id, bool stop_dev_run) {
  std::string error;
  try {
    auto read = [&] { return get_bug_report(project_dir, bug_id); };
    std::optional<ojson> bug = co_await http::run_blocking(read);
    const std::string issue_id = bug ? json_text_at(*bug, "issue_id") : "";
    // The record is read afresh, as the bug may have been deleted or cancelled since it was
    // routed. In that case nothing starts, but the sync below still runs.
    if (bug && !issue_id.empty() && bug_fix_under_way(json_text_at(*bug, "status"))) {
      if (fix_run_holds(project_id)) {
        // The running fix takes queued issues after its own.
        auto queue = [&] {
          auto issue = get_issue(project_dir, issue_id);
          // Back to waiting, since another run is busy. Left at "executing", the issue would make
          // the sync below turn the bug to "fixing" before its turn; with "queued_for_fix" on both
          // sides the bug stays unchanged.
          if (issue && json_text_at(*issue, "status") == "executing")
            update_issue(project_dir, issue_id, ojson{{"status", "queued_for_fix"}});
        };
        co_await http::run_blocking(queue);
        bug_fix_log()->info("Bug {} 已排队，等待当前修复任务结束 issue={}", bug_id, issue_id);
      } else {
        // Without the resume_bug_fix hook a development run is not interrupted, even when the
        // caller asks for a stop.
        if (stop_dev_run && cli_task_manager().has_running_task(project_id, "dev") && issue_engine_hooks().resume_bug_fix)
          co_await bug_fix_stop_dev_run(project_id);
        auto fixing = [&] { return update_bug_report(project_dir, bug_id, ojson{{"status", "fixing"}}); };
        std::optional<ojson> record = co_await http::run_blocking(fixing);
        emit_bug_update(project_id, bug_id, "fixing", record ? json_text_at(*record, "title") : "");
        bug_fix_log()->info("Bug {} 已启动修复任务 issue={}", bug_id, issue_id);
        // Awaited, so the sync below sees what the queue start has done to the issue.
        co_await start_issue_queue(project_id, project_dir, issue_id);
      }
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) bug_fix_log()->error("启动修复队列失败: {}", error);
  // The bug takes its issue's outcome.
  try {
    // Runs after a failed start too, and covers the bugs of the whole project, because one run can
    // settle issues belonging to several of them.
    auto sync = [&] { return sync_bugs_with_issues(project_dir); };
    std::vector<ojson> changed = co_await http::run_blocking(sync);
    for (const auto& bug : changed)
      emit_bug_update(project_id, json_text_at(bug, "id"), json_text_at(bug, "status"), json_text_at(bug, "title"));
  } catch (const std::exception& e) {
    bug_fix_log()->error("同步 bug 状态失败 {}: {}", bug_id, e.what());
  }
}

}  // namespace quorvanel
