#include "backend/chat/gateway/ws_fix_issues.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/agents/cli_task_manager.h"
#include "backend/chat/gateway/chat_ws_socket.h"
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

std::shared_ptr<spdlog::logger> fix_issues_log() { return get_logger("chat_ws_fix_issues"); }

std::vector<std::string> fix_issue_ids(const ojson& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    std::string id = v.is_string() ? v.get<std::string>() : (v.is_number() ? v.dump() : "");
    if (!id.empty()) out.push_back(id);
  }
  return out;
}

void send_harness(ChatSocket& s, const std::string& origin, ojson data) {
  s.safe_send(ojson{{"type", "harness_event"}, {"origin", origin}, {"data", std::move(data)}});
}

// Binds each issue to the window as executing; answers {issue id: title}.
std::vector<std::pair<std::string, std::string>> bind_issues_to_window(const fs::path& dir,
                                                                       const std::vector<std::string>& ids,
                                                                       const std::string& window_id) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& id : ids) {
    auto record = update_issue(dir, id,
                               ojson{{"status", "executing"},
                                     {"active_chat_window_id", window_id},
                                     {"active_chat_action", "execute"},
                                     {"active_message_id", ""}});
    out.emplace_back(id, record ? text_field(*record, "title") : "");
  }
  return out;
}

void announce_executing(ChatSocket& s, const std::vector<std::pair<std::string, std::string>>& bound,
                        const std::string& window_id) {
  for (const auto& [id, title] : bound)
    s.send("issue_update", {{"issue_id", id}, {"status", "executing"}, {"title", title}, {"window_id", window_id}});
}

// An engine event as the window sees it.
ojson bridged_event(const ojson& event, const std::string& window_id) {
  ojson out = event;
  out["window_id"] = window_id;
  out["origin"] = "harness";
  ojson data = event.contains("data") && event["data"].is_object() ? event["data"] : ojson{{"value", event.value("data", ojson())}};
  if (!data.contains("window_id")) data["window_id"] = window_id;
  if (!data.contains("origin")) data["origin"] = "harness";
  out["data"] = std::move(data);
  return out;
}

http::Task<void> fix_queue_run(std::shared_ptr<ChatSocket> s, std::vector<std::string> ids, std::string window_id) {
  const std::string project_id = s->project_id();
  const fs::path dir = s->project_dir();
  std::weak_ptr<ChatSocket> weak = s;
  auto registration = orchestrator().listener_context(project_id, [weak, window_id](const ojson& event) {
    if (!fix_queue_bridge_types().count(event.value("type", ""))) return;
    ojson bridged = bridged_event(event, window_id);
    http::post_to_loop([weak, bridged] {
      if (auto socket = weak.lock()) socket->safe_send(bridged);
    });
  });
  std::string error;
  try {
    auto bind = [&] { return bind_issues_to_window(dir, ids, window_id); };
    auto bound = co_await http::run_blocking(bind);
    announce_executing(*s, bound, window_id);
    send_harness(*s, "coder", {{"event", "[coder] started"},
                               {"message", "[coder] Issue 修复执行已启动；执行完成后进入 StageGate 验证"},
                               {"issue_ids", ids}});
    co_await orchestrator().resume_bug_fix(project_id, dir);
  } catch (const std::exception& e) {
    error = e.what();
  }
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
        if (previous.empty() || is_transient_issue_status(previous)) {
          const bool analysed = !issue->value("ai_analysis", ojson()).is_null() ||
                                !text_field(*issue, "fix_suggestion").empty();
          status = analysed ? "analyzed" : "pending";
        }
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

const std::set<std::string>& fix_queue_bridge_types() {
  static const std::set<std::string> types{
      "error", "status", "tool_call", "agent_text", "agent_start", "agent_stats", "agent_usage", "session_end",
      "tool_result", "issue_update", "session_start", "feature_failed", "system_message", "issue_fix_start",
      "service_launched", "validation_start", "validation_passed", "features_completed", "pipeline_exception",
      "validation_warning", "service_launch_start", "validation_fix_start", "awaiting_verification",
      "service_launch_failed", "validation_fix_failed", "validation_fix_passed", "validation_fix_incomplete"};
  return types;
}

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
  if (routed["route"] != "execute_now") co_return;
  const std::vector<std::string> routed_ids = fix_issue_ids(routed["issue_ids"]);
  if (routed_ids.empty()) co_return;
  const std::string task_id = text_field(routed["execute_now"], "task_id");
  auto bind = [&] { return bind_issues_to_window(dir, routed_ids, window_id); };
  auto bound = co_await http::run_blocking(bind);
  announce_executing(*s, bound, window_id);
  send_harness(*s, "coder", {{"event", "[coder] queued"},
                             {"message", "[coder] Issue 修复任务已创建 " + task_id + "；执行完成后进入 StageGate 验证"},
                             {"issue_ids", routed_ids},
                             {"task_id", task_id}});
  if (cli_task_manager().has_running_task(s->project_id(), "issue-fix") ||
      cli_task_manager().has_running_task(s->project_id(), "dev-bug-fix"))
    co_return;
  http::spawn(fix_queue_run(s, routed_ids, window_id));
}

}  // namespace quorvanel
