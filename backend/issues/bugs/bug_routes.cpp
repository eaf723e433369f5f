/*
 * Serves the bug routes by resolving the project directory, doing the store work inside
 * issue_route_call and answering a JSON object with "ok". A change is written to the store first,
 * then announced with emit_bug_update, and long work is posted to the event loop last. Listing,
 * reading and triggering a fix first pull issue states into the bugs, so they judge current
 * statuses; deleting, cancelling and stopping go by the status as stored. Stopping is a coroutine,
 * because it awaits the cancellation of runs between two passes over the store.
 */
#include "backend/issues/bugs/bug_routes.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/http/json_reader.h"
#include "backend/issues/bugs/bug_analysis.h"
#include "backend/issues/bugs/bug_fix.h"
#include "backend/issues/bugs/bug_store.h"
#include "backend/issues/fixes/issue_fix_router.h"
#include "backend/issues/fixes/issue_routes.h"
#include "backend/issues/testing_route_support.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger bug_routes_log{"bug_routes"};

std::vector<http::Guard> bug_operate() { return {auth::RequireVideruTokenOrLocalOnly("operate")}; }

http::Response bug_answer(const ojson& body) { return http::Response::ordered_json(body); }

fs::path bug_project(const http::Request& req) { return testing_project_dir(req.path_param("project_id")); }

// The answer is a copy taken at this moment. Handlers that change the bug afterwards take the new
// title or status from the record the update returns, not from this copy.
ojson require_bug(const fs::path& dir, const std::string& bug_id) {
  auto bug = get_bug_report(dir, bug_id);
  if (!bug) throw http::HttpError(404, "Bug " + bug_id + " 不存在");
  return *bug;
}

// The bugs under fix take their issues' states first; the changes are announced.
void follow_issues(const std::string& project_id, const fs::path& dir) {
  // A failed sync is logged and goes no further, so a list or read still answers with the statuses
  // last stored.
  try {
    for (const auto& bug : sync_bugs_with_issues(dir))
      emit_bug_update(project_id, text_field(bug, "id"), text_field(bug, "status"), text_field(bug, "title"));
  } catch (const std::exception& e) {
    bug_routes_log()->warn("同步 bug 状态失败: {}", e.what());
  }
}

// The initial values are what a request gets when it leaves a field out: title and description
// alone file an immediate bug with source "dev" and no screenshots.
struct BugCreateBody {
  std::string source = "dev";
  std::string title;
  std::string description;
  std::string fix_mode = "immediate";
  std::optional<std::string> scheduled_at;
  std::vector<std::string> screenshots;
  void read(http::JsonReader& r) {
    r.optional("source", source);
    r.required("title", title);
    r.required("description", description);
    r.optional("fix_mode", fix_mode);
    r.optional("scheduled_at", scheduled_at);
    r.optional("screenshots", screenshots);
  }
};

http::Response create_bug_route(http::Request& req) {
  return issue_route_call([&] {
    const fs::path dir = bug_project(req);
    auto body = req.json_as<BugCreateBody>();
    // All checks run before create_bug_report, so a refused request leaves no record behind and
    // starts no analysis.
    if (body.fix_mode != "immediate" && body.fix_mode != "deferred")
      throw http::HttpError(400, "fix_mode 必须是 immediate 或 deferred");
    // A deferred bug without a time could never come due, so a missing and an empty `scheduled_at`
    // are both refused here.
    if (body.fix_mode == "deferred" && (!body.scheduled_at || body.scheduled_at->empty()))
      throw http::HttpError(400, "延迟修复模式需要提供 scheduled_at");
    // The time is checked in immediate mode too. A time ending in "Z" or "+08:00" names one
    // instant and passes; the same time without a zone answers 400.
    if (body.scheduled_at && !body.scheduled_at->empty() && !parse_zoned_iso_time(*body.scheduled_at))
      throw http::HttpError(400, "scheduled_at 必须是带时区的 ISO 8601 时间: " + *body.scheduled_at);
    NewBug bug;
    bug.source = body.source;
    bug.title = body.title;
    bug.description = body.description;
    bug.fix_mode = body.fix_mode;
    // Missing and empty both become null, so a record made here holds either a time that parsed or
    // null, never an empty string.
    bug.scheduled_at = body.scheduled_at && !body.scheduled_at->empty() ? ojson(*body.scheduled_at) : ojson(nullptr);
    bug.screenshots = ojson(body.screenshots);
    ojson record = create_bug_report(dir, bug);
    const std::string project_id = req.path_param("project_id");
    const std::string bug_id = text_field(record, "id");
    // The captures are copies because this handler may have returned by the time the loop runs the
    // lambda. The record is already stored, so the analysis can look it up by its id.
    http::post_to_loop([project_id, dir, bug_id] { http::spawn(analyze_bug_in_background(project_id, dir, bug_id)); });
    return bug_answer(ojson{{"ok", true}, {"report", record}});
  });
}

http::Response list_bugs_route(http::Request& req) {
  return issue_route_call([&] {
    const fs::path dir = bug_project(req);
    follow_issues(req.path_param("project_id"), dir);
    // Filtering comes after the sync, so a query for "fixed" also finds a bug whose issue was
    // fixed since the last call. `total` counts the filtered reports, not the whole store.
    ojson reports = list_bug_reports(dir, req.query_param("source"), req.query_param("status"));
    return bug_answer(ojson{{"ok", true}, {"reports", reports}, {"total", reports.size()}});
  });
}

http::Response get_bug_route(http::Request& req) {
  return issue_route_call([&] {
    const fs::path dir = bug_project(req);
    follow_issues(req.path_param("project_id"), dir);
    return bug_answer(ojson{{"ok", true}, {"report", require_bug(dir, req.path_param("bug_id"))}});
  });
}

http::Response trigger_bug_fix_route(http::Request& req) {
  return issue_route_call([&] {
    const fs::path dir = bug_project(req);
    const std::string project_id = req.path_param("project_id");
    const std::string bug_id = req.path_param("bug_id");
    follow_issues(project_id, dir);
    ojson bug = require_bug(dir, bug_id);
    const std::string status = text_field(bug, "status");
    // A repeated trigger answers ok with the present status and routes nothing, so a second click
    // does not replace the task already queued.
    if (status == "queued_for_fix" || status == "fixing")
      return bug_answer(ojson{{"ok", true}, {"queued", true}, {"status", status}, {"message", "已在队列中"}});
    // A failed or cancelled bug may be tried again, but only on the strength of an earlier
    // analysis. "failed" with a null, empty or "error" type analysis is refused, while "failed"
    // with any other non-empty analysis object passes. "analyzed" passes without a look at the
    // analysis; "pending" and "fixed" are always refused.
    const bool needs_analysis = status == "failed" || status == "cancelled";
    const ojson analysis = bug.value("ai_analysis", ojson(nullptr));
    const bool usable = analysis.is_object() && !analysis.empty() && text_field(analysis, "type") != "error";
    if ((status != "analyzed" && !needs_analysis) || (needs_analysis && !usable))
      throw http::HttpError(400, "当前状态 " + status + " 不允许触发修复");
    // Routing must succeed before anything is announced or started. If it throws, for example
    // because the engine works on the task, no event goes out and no run is posted.
    BugFixRouting routed = route_bug_fix(dir, bug_id);
    emit_bug_update(project_id, bug_id, "queued_for_fix", text_field(routed.bug, "title"));
    // The last argument is false, so a fix triggered by hand does not ask for a development run to
    // be stopped.
    http::post_to_loop([project_id, dir, bug_id] { http::spawn(start_bug_fix(project_id, dir, bug_id, false)); });
    return bug_answer(ojson{{"ok", true}, {"queued", true}, {"task_id", routed.task_id}, {"status", "queued_for_fix"}});
  });
}

http::Response delete_bug_route(http::Request& req) {
  return issue_route_call([&] {
    const fs::path dir = bug_project(req);
    const std::string bug_id = req.path_param("bug_id");
    ojson bug = require_bug(dir, bug_id);
    const std::string status = text_field(bug, "status");
    // The fix of a queued or fixing bug still refers to its record, so the fix has to be cancelled
    // or stopped before the bug can go. A fixed bug stays for good.
    if (status == "fixing" || status == "queued_for_fix" || status == "fixed")
      throw http::HttpError(400, "状态为 " + status + " 的 Bug 不允许删除");
    // The store lock is not held between the lookup and this call, so another request may have
    // deleted the bug meanwhile; that reads as 404 too.
    if (!delete_bug_report(dir, bug_id)) throw http::HttpError(404, "Bug " + bug_id + " 不存在");
    return bug_answer(ojson{{"ok", true}});
  });
}

// Takes the bug's issue out of the fix queue: its tasks removed, its status back to its
// fallback. A task the engine is still working on stays (IssueTaskBusyError).
void release_bug_issue(const std::string& project_id, const fs::path& dir, const std::string& issue_id) {
  if (issue_id.empty()) return;
  auto issue = get_issue(dir, issue_id);
  if (!issue) return;
  // Tasks go before the status changes: when this throws for a busy task, the issue keeps its
  // status and still matches its task.
  remove_issue_tasks(dir, issue_id);
  const std::string status = text_field(*issue, "status");
  // An issue that already reached another state, such as "fixed", keeps it. Only the three states
  // of a fix under way are rolled back.
  if (status != "executing" && status != "fixing" && status != "queued_for_fix") return;
  // The fallback is worked out from the record read earlier, before the update below clears
  // `previous_status`.
  const std::string fallback = fallback_issue_status(*issue);
  auto record = update_issue(dir, issue_id, ojson{{"status", fallback}, {"previous_status", nullptr}});
  emit_issue_update(project_id, issue_id, fallback, record ? text_field(*record, "title") : "");
}

http::Response cancel_bug_fix_route(http::Request& req) {
  return issue_route_call([&] {
    const fs::path dir = bug_project(req);
    const std::string project_id = req.path_param("project_id");
    const std::string bug_id = req.path_param("bug_id");
    ojson bug = require_bug(dir, bug_id);
    const std::string status = text_field(bug, "status");
    if (status != "queued_for_fix") throw http::HttpError(400, "只能取消排队中的 bug，当前状态: " + status);
    // The issue is released first. If its task is busy this throws, and the bug stays
    // "queued_for_fix" with its tasks and without an event.
    release_bug_issue(project_id, dir, text_field(bug, "issue_id"));
    remove_bug_tasks(dir, bug_id);
    // "analyzed" rather than "cancelled" lets the bug be triggered again without the analysis
    // check that cancelled bugs have to pass.
    auto record = update_bug_report(dir, bug_id, ojson{{"status", "analyzed"}});
    emit_bug_update(project_id, bug_id, "analyzed", record ? text_field(*record, "title") : "");
    return bug_answer(ojson{{"ok", true}, {"message", "已从修复队列中移除"}});
  });
}

// Stops the fixes of the whole project, not of one bug. The two lambdas capture by reference,
// which holds because they and the locals they use live in the coroutine frame across each
// co_await.
http::Task<http::Response> stop_bug_fix_route(http::Request& req) {
  const std::string project_id = req.path_param("project_id");
  auto lookup = [&] {
    return issue_route_call([&] {
      fs::path dir = bug_project(req);
      bool fixing = false;
      // One fixing bug is enough to set the flag. Without any, the "issue-fix" run is left alone,
      // since it may be working on issues that have nothing to do with bugs.
      for (const auto& bug : list_bug_reports(dir)) fixing = fixing || text_field(bug, "status") == "fixing";
      return std::make_pair(dir, fixing);
    });
  };
  const std::pair<fs::path, bool> looked = co_await http::run_blocking(lookup);
  const fs::path dir = looked.first;
  const bool fixing = looked.second;
  co_await cli_task_manager().cancel_task(project_id, "dev-bug-fix");
  // A bug's fix runs as the engine's issue-fix run.
  if (fixing) co_await cli_task_manager().cancel_task(project_id, "issue-fix");
  auto cancel = [&] {
    return issue_route_call([&] {
      std::vector<ojson> changed;
      // The list is read afresh, because statuses may have moved while the cancellations were
      // awaited.
      for (const auto& bug : list_bug_reports(dir)) {
        const std::string status = text_field(bug, "status");
        if (status != "fixing" && status != "queued_for_fix") continue;
        // One issue that cannot be released must not keep the others from being cancelled, so the
        // failure is logged and the bug is still marked "cancelled".
        try {
          release_bug_issue(project_id, dir, text_field(bug, "issue_id"));
        } catch (const std::exception& e) {
          bug_routes_log()->warn("释放 bug 的 issue 失败 {}: {}", text_field(bug, "id"), e.what());
        }
        // A bug deleted in the meantime gives no record and therefore no event.
        if (auto record = update_bug_report(dir, text_field(bug, "id"), ojson{{"status", "cancelled"}}))
          changed.push_back(*record);
      }
      return changed;
    });
  };
  std::vector<ojson> changed = co_await http::run_blocking(cancel);
  for (const auto& bug : changed) emit_bug_update(project_id, text_field(bug, "id"), "cancelled", text_field(bug, "title"));
  co_return bug_answer(ojson{{"ok", true}});
}

}  // namespace

http::Router bug_routes() {
  http::Router r("/api/bugs/{project_id}");
  r.post("/bugs", create_bug_route, bug_operate());
  r.get("/bugs", list_bugs_route);
  r.get("/bugs/{bug_id}", get_bug_route);
  r.post("/bugs/{bug_id}/trigger-fix", trigger_bug_fix_route, bug_operate());
  r.del("/bugs/{bug_id}", delete_bug_route, bug_operate());
  r.post("/stop-fix", stop_bug_fix_route, bug_operate());
  r.post("/bugs/{bug_id}/cancel-fix", cancel_bug_fix_route, bug_operate());
  return r;
}

}  // namespace quorvanel
