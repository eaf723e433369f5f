/*
 * Supplies the bug side of the deferred fix scheduler: which bugs are queued, and how a due one is
 * handed over. A trigger prepares the bug's issue on the worker pool, lets the issue scheduler
 * turn that issue into work, then copies the issue's resulting state back to the bug and announces
 * it. The pair in in_progress_ covers all these steps, and an exception in them leads to the
 * status "failed".
 */
#include "backend/issues/bugs/bug_scheduler.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/foundation/stores/issue_data.h"
#include "backend/issues/bugs/bug_fix.h"
#include "backend/issues/bugs/bug_store.h"
#include "backend/issues/fixes/issue_scheduler.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger bug_scheduler_log{"bug_scheduler"};

}  // namespace

BugScheduler& bug_scheduler() { return process_object<BugScheduler>(); }

BugScheduler::BugScheduler(BugSchedulerOptions options)
    : DeferredFixScheduler(std::move(options), bug_scheduler_log(),
                           Texts{"调度器已启动", "调度器已停止", "调度器异常: ", "bug"}) {}

// Selects by status alone, from every source; neither the fix mode nor the due time is checked
// here.
ojson BugScheduler::list_queued(const fs::path& project_dir) const {
  return list_bug_reports(project_dir, std::nullopt, std::string("queued_for_fix"));
}

http::Task<void> BugScheduler::trigger_deferred_fix(std::string project_id, fs::path project_dir, std::string bug_id) {
  // Inserted before the first co_await, so a scan that runs while this coroutine is suspended
  // already sees the pair. The erase at the end is the only removal, so an early return in between
  // would block the bug from later triggers.
  in_progress_.insert({project_id, bug_id});
  std::string error;
  try {
    // The bug's issue, queued as a deferred fix that is due now.
    auto prepare = [&]() -> std::string {
      // The bug is read again because it may have been cancelled or deleted since the scan. The
      // empty id then skips all further steps.
      auto bug = get_bug_report(project_dir, bug_id);
      if (!bug || text_field(*bug, "status") != "queued_for_fix") return "";
      const std::string issue_id = ensure_bug_issue(project_dir, *bug);
      auto issue = get_issue(project_dir, issue_id);
      const std::string status = issue ? text_field(*issue, "status") : "";
      // An issue already under way keeps its own mode and time. Any other, say "analyzed" or
      // "failed", is queued with the bug's time, so the issue scheduler finds it in the state it
      // works from.
      if (status != "fixing" && status != "queued_for_fix" && status != "executing")
        update_issue(project_dir, issue_id,
                     ojson{{"status", "queued_for_fix"},
                           {"fix_mode", "deferred"},
                           {"scheduled_at", bug->value("scheduled_at", ojson(nullptr))}});
      return issue_id;
    };
    const std::string issue_id = co_await http::run_blocking(prepare);
    if (!issue_id.empty()) {
      // When the issue's own scan got there first, a second trigger is left out and only the
      // outcome is read.
      if (!issue_scheduler().in_progress(project_id, issue_id))
        co_await issue_scheduler().trigger_deferred_fix(project_id, project_dir, issue_id);
      auto follow = [&]() -> std::optional<ojson> {
        auto issue = get_issue(project_dir, issue_id);
        const std::string status = issue ? text_field(*issue, "status") : "";
        // With nullopt the bug stays "queued_for_fix" and no event is sent, so a later scan can
        // take it up again.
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
  // The failure is handled out here because C++ does not allow co_await inside a catch block; the
  // text was carried over in `error`.
  if (!error.empty()) {
    bug_scheduler_log()->error("触发修复失败 {}: {}", bug_id, error);
    auto fail = [&] { update_bug_report(project_dir, bug_id, ojson{{"status", "failed"}}); };
    // Marking the failure can fail as well. It is caught so that the erase below is still reached
    // and nothing is thrown to the caller.
    try {
      co_await http::run_blocking(fail);
    } catch (const std::exception& e) {
      bug_scheduler_log()->error("标记 bug 失败状态失败 {}: {}", bug_id, e.what());
    }
  }
  in_progress_.erase({project_id, bug_id});
}

}  // namespace quorvanel
