/*
 * Runs the root-cause analysis of a bug and, when its fix_mode is "immediate", passes it on to be
 * fixed. analyze_bug reads the record on the worker pool, awaits the run, then calls
 * trigger_bug_fix_now, which routes the bug and spawns its fix without waiting for the outcome.
 * analyze_bug_in_background takes the same path and turns a failure into a log line and a mark on
 * the record. The steps share state through the bug store, so the routing has to be written before
 * the fix is spawned.
 */
#include "backend/issues/bugs/bug_analysis.h"

#include <spdlog/spdlog.h>

#include "backend/issues/bugs/bug_fix.h"
#include "backend/issues/bugs/bug_store.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger bug_analysis_log{"bug_analysis"};

http::Task<std::optional<ojson>> bug_analysis_set_status(fs::path dir, std::string bug_id, std::string status) {
  auto set = [&] { return update_bug_report(dir, bug_id, ojson{{"status", status}}); };
  co_return co_await http::run_blocking(set);
}

std::string bug_analysis_message(const ojson& analysis) { return text_field(analysis, "message"); }

// A bug's run: "bug_update" {bug_id, status}, the bug store.
const RootCauseRecordKind kBugRootCause{RootCauseSubject::bug, "bug_update", "bug_id", "bug", "bug_analysis",
                                        &update_bug_report, &bug_analysis_message};

}  // namespace

http::Task<bool> trigger_bug_fix_now(std::string project_id, fs::path project_dir, std::string bug_id) {
  std::string error;
  BugFixRouting routed;
  try {
    auto route = [&] { return route_bug_fix(project_dir, bug_id); };
    routed = co_await http::run_blocking(route);
  } catch (const std::exception& e) {
    // co_await is not allowed inside a catch handler, so the text is kept and the recovery, which
    // awaits, runs after the block.
    error = e.what();
  }
  if (!error.empty()) {
    bug_analysis_log()->error("Bug {} 自动触发修复异常: {}", bug_id, error);
    try {
      // Puts the bug back to "analyzed" whichever routing step threw; without a returned record
      // the event merely goes out with no title.
      std::optional<ojson> record = co_await bug_analysis_set_status(project_dir, bug_id, "analyzed");
      emit_bug_update(project_id, bug_id, "analyzed", record ? text_field(*record, "title") : "");
    } catch (const std::exception& e) {
      bug_analysis_log()->error("恢复 bug 状态失败 {}: {}", bug_id, e.what());
    }
    co_return false;
  }
  bug_analysis_log()->info("Bug {} 已转为 issue 修复 issue={} task_id={}", bug_id, routed.issue_id, routed.task_id);
  // Announced before the spawn, so "queued_for_fix" goes out ahead of the "fixing" that
  // start_bug_fix sends.
  emit_bug_update(project_id, bug_id, "queued_for_fix", text_field(routed.bug, "title"));
  http::spawn(start_bug_fix(project_id, project_dir, bug_id, true));
  co_return true;
}

http::Task<ojson> analyze_bug(std::string project_id, fs::path project_dir, std::string bug_id,
                              AnalysisEventCallback callback) {
  auto read = [&] { return get_bug_report(project_dir, bug_id); };
  std::optional<ojson> bug = co_await http::run_blocking(read);
  // A missing bug ends here, before any analysis run begins.
  if (!bug) throw InvalidInputError("Bug " + bug_id + " 不存在");
  const ojson analysis =
      co_await run_record_root_cause(kBugRootCause, project_id, project_dir, bug_id, *bug, callback);
  if (text_field(*bug, "fix_mode") == "immediate") co_await trigger_bug_fix_now(project_id, project_dir, bug_id);
  co_return ojson{{"success", true}, {"bug_id", bug_id}, {"analysis", analysis}};
}

http::Task<void> analyze_bug_in_background(std::string project_id, fs::path project_dir, std::string bug_id) {
  std::string error;
  try {
    co_await analyze_bug(project_id, project_dir, bug_id);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error.empty()) co_return;
  bug_analysis_log()->error("AI 分析失败 {}: {}", bug_id, error);
  co_await mark_root_cause_failed(kBugRootCause, project_dir, bug_id);
}

}  // namespace quorvanel
