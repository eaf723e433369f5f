/*
 * Handles a window's request to fix selected issues and runs the resulting fix queue in the
 * background. The request handler routes the ids on the worker pool, reports the route, binds the
 * routed issues to the window and spawns the queue coroutine unless a fix task is already running.
 * That coroutine bridges engine events into the window while the engine works, and after an
 * exception it puts the issues back into a settled status. Store calls go through run_blocking,
 * while the socket sends stay outside it.
 */
#include "backend/chat/gateway/ws_fix_issues.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/agents/cli_task_manager.h"
#include "backend/chat/gateway/chat_ws_socket.h"
#include "backend/chat/gateway/ws_harness_bridge.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/issues/fixes/issue_fix_router.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger fix_issues_log{"chat_ws_fix_issues"};

// Strings are taken as they are and numbers in their JSON text, so ["a", 42, "", null] gives {"a",
// "42"}. A value that is not an array gives an empty list. Order and duplicates are kept.
std::vector<std::string> fix_issue_ids(const ojson& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    std::string id = v.is_string() ? v.get<std::string>() : (v.is_number() ? v.dump() : "");
    if (!id.empty()) out.push_back(id);
  }
  return out;
}

// Parameters are taken by value because this coroutine is spawned and goes on after the caller's
// frame has ended.
http::Task<void> fix_queue_run(std::shared_ptr<ChatSocket> s, std::vector<std::string> ids, std::string window_id) {
  const std::string project_id = s->project_id();
  const fs::path dir = s->project_dir();
  // Registered before the engine starts, so that events from the beginning of the run also reach
  // the window.
  auto registration = register_harness_bridge(s, window_id, fix_queue_bridge_types());
  std::string error;
  try {
    auto bind = [&] { return bind_issues_to_window(dir, ids, window_id); };
    auto bound = co_await http::run_blocking(bind);
    announce_issues_executing(*s, bound, window_id);
    send_harness_event(*s, "coder", {{"event", "[coder] started"},
                                     {"message", "[coder] Issue 修复执行已启动；执行完成后进入 StageGate 验证"},
                                     {"issue_ids", ids}});
    co_await orchestrator().resume_bug_fix(project_id, dir);
  } catch (const std::exception& e) {
    // Only the text is kept here, since C++ does not allow co_await inside a catch handler and the
    // roll-back has to await the pool.
    error = e.what();
  }
  // Ends the bridge on success and failure alike, before any roll-back message is sent.
  registration.reset();
  if (error.empty()) co_return;
  fix_issues_log()->error("fix_issues 修复队列失败: {}", error);
  try {
    auto roll_back = [&] {
      std::vector<std::pair<std::string, std::string>> out;
      for (const auto& id : ids) {
        auto issue = get_issue(dir, id);
        if (!issue) continue;
        const std::string previous = text_field(*issue, "previous_status");
        std::string status = previous;
        // A transient previous status cannot be restored, as it would show work that is no longer
        // going on. The status then follows from the record: with an empty previous status and a
        // non-empty fix_suggestion the issue becomes "analyzed", with neither analysis nor
        // suggestion "pending". A settled previous status is restored unchanged.
        if (previous.empty() || is_transient_issue_status(previous)) {
          const bool analysed = !issue->value("ai_analysis", ojson()).is_null() ||
                                !text_field(*issue, "fix_suggestion").empty();
          status = analysed ? "analyzed" : "pending";
        }
        // Clearing the window binding together with the status releases the issue from this chat
        // in one update.
        update_issue(dir, id, ojson{{"status", status}, {"active_chat_window_id", nullptr}, {"active_chat_action", nullptr},
                                    {"active_message_id", nullptr}, {"previous_status", nullptr}});
        out.emplace_back(id, status);
      }
      return out;
    };
    for (const auto& [id, status] : co_await http::run_blocking(roll_back))
      s->send("issue_update", {{"issue_id", id}, {"status", status}});
  } catch (const std::exception& e) {
    fix_issues_log()->error("fix_issues 回退失败: {}", e.what());
  }
}

}  // namespace

// Each refusal is sent as an error to the window and ends the request before any issue is bound.
http::Task<void> chat_ws_fix_issues(std::shared_ptr<ChatSocket> s, ojson payload) {
  const std::vector<std::string> ids = fix_issue_ids(payload.value("issue_ids", ojson()));
  const std::string window_id = text_field(payload, "window_id");
  if (ids.empty()) {
    s->send_error(window_id, "issue_ids 为空");
    co_return;
  }
  const fs::path dir = s->project_dir();
  ojson routed;
  std::string refusal;
  auto route = [&] { return route_issue_fix(dir, ids); };
  try {
    routed = co_await http::run_blocking(route);
  } catch (const InvalidInputError& e) {
    // The text of an invalid-input error goes to the window unchanged; other failures are logged
    // and get a prefix. Both are sent after the try block.
    refusal = e.what();
  } catch (const std::exception& e) {
    fix_issues_log()->warn("fix_issues routing failed: {}", e.what());
    refusal = std::string("fix_issues 路由失败: ") + e.what();
  }
  if (!refusal.empty()) {
    s->send_error(window_id, refusal);
    co_return;
  }
  s->send("issue_fix_routed", {{"route", routed["route"]},
                               {"issue_ids", routed["issue_ids"]},
                               {"plan", routed.value("plan", ojson())},
                               {"execute_now", routed["execute_now"]}});
  // Any other route ends with the reply above: nothing is bound and no run starts.
  if (routed["route"] != "execute_now") co_return;
  const std::vector<std::string> routed_ids = fix_issue_ids(routed["issue_ids"]);
  if (routed_ids.empty()) co_return;
  const std::string task_id = text_field(routed["execute_now"], "task_id");
  auto bind = [&] { return bind_issues_to_window(dir, routed_ids, window_id); };
  auto bound = co_await http::run_blocking(bind);
  announce_issues_executing(*s, bound, window_id);
  send_harness_event(*s, "coder", {{"event", "[coder] queued"},
                                   {"message", "[coder] Issue 修复任务已创建 " + task_id + "；执行完成后进入 StageGate 验证"},
                                   {"issue_ids", routed_ids},
                                   {"task_id", task_id}});
  // Either slot being busy means a fix run already holds the project, so no second one is started
  // beside it. The task created by the routing and the binding made above remain in place.
  if (cli_task_manager().has_running_task(s->project_id(), "issue-fix") ||
      cli_task_manager().has_running_task(s->project_id(), "dev-bug-fix"))
    co_return;
  http::spawn(fix_queue_run(s, routed_ids, window_id));
}

}  // namespace quorvanel
