/*
 * Connects a browser socket to the project's acceptance jobs. uat_socket checks access, accepts
 * the connection, looks up the project and then hands the socket to the task manager's
 * conversation loop. The loop calls handle_uat_message for incoming messages, which checks them
 * and starts a job through start_uat_job. Replies written here go to this one socket, while the
 * progress of a job comes from the job itself through the slot.
 */
#include "backend/issues/uat/uat_ws.h"

#include <nlohmann/json.hpp>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/issues/uat/uat_jobs.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/trace_context.h"

namespace quorvanel {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const NamedLogger uat_ws_log{"uat_ws"};

// Writes directly to the given socket without caching. A failed send is just logged at debug
// level, so callers need not check for a closed connection.
void uat_ws_send(const http::WebSocket& ws, const std::string& type, ojson data) {
  ojson message = ojson::object();
  message["type"] = type;
  message["data"] = std::move(data);
  if (!ws.send_text(dump_compact(message)))
    uat_ws_log()->debug("acceptance socket took no {} message (gone)", type);
}

http::Task<void> handle_uat_message(http::WebSocket ws, std::string project_id, fs::path project_dir,
                                    nlohmann::json message) {
  // Messages that are not objects or name an unknown action are dropped without a reply.
  if (!message.is_object()) co_return;
  const std::string action = text_field(message, "action");
  if (action != "generate_plan" && action != "analyze_error" && action != "fix_error") co_return;
  UatJobRequest request;
  request.project_id = project_id;
  request.project_dir = project_dir;
  request.action = action;
  if (action == "generate_plan") {
    if (auto it = message.find("milestone_domain"); it != message.end() && it->is_string() && !it->empty())
      request.milestone_domain = it->get<std::string>();
  } else {
    // The two error actions need a report to work on, so an empty id is answered here and never
    // takes the slot.
    request.error_id = text_field(message, "error_id");
    if (request.error_id.empty()) {
      uat_ws_send(ws, "error", "缺少 error_id 参数");
      co_return;
    }
  }
  if (!start_uat_job(std::move(request))) uat_ws_send(ws, "error", "任务已在运行");
}

// A coroutine without a wait of its own, because on_cancel has to return a task.
http::Task<void> send_uat_task_stopped(http::WebSocket ws) {
  uat_ws_send(ws, "task_stopped", ojson::object());
  co_return;
}

http::Task<void> uat_socket(http::WebSocket ws) {
  // Checked before accept, so a refused client never gets an open socket.
  if (!auth::require_ws_local_or_videru(ws, "operate")) co_return;
  co_await ws.accept();
  std::string project_id = ws.request().path_param("project_id");
  trace_context::current().project_id = project_id;
  auto lookup = [project_id] { return project_data::get_project(project_id); };
  // The lookup runs after accept, because the error below can be sent only over an accepted
  // connection.
  std::optional<ojson> project = co_await http::run_blocking(lookup);
  if (!project || !project->is_object() || text_field(*project, "path").empty()) {
    uat_ws_send(ws, "error", "项目不存在");
    co_return;
  }
  fs::path project_dir = text_field(*project, "path");
  CLITaskManager::ConversationLoopOptions options;
  options.cancel_actions = {"stop"};
  options.send_cached_events = true;
  // Confirms the stop to this socket; the cancelled "agent_end" is sent separately by uat_job once
  // it has put the report back.
  options.on_cancel = [ws](std::string) { return send_uat_task_stopped(ws); };
  // Named before the co_await (g++ 12 destroys such temporaries twice).
  std::function<http::Task<void>(nlohmann::json)> on_message = [ws, project_id, project_dir](nlohmann::json message) {
    // The lambda itself is no coroutine: it passes copies of its captures on as parameters, so the
    // task it returns does not depend on the lambda staying alive.
    return handle_uat_message(ws, project_id, project_dir, std::move(message));
  };
  std::string slot = UAT_SLOT;
  co_await cli_task_manager().run_conversation_loop(project_id, slot, ws, std::move(on_message), std::move(options));
}

}  // namespace

http::Router uat_ws_router() {
  http::Router r;
  r.websocket("/ws/uat/{project_id}", uat_socket);
  return r;
}

}  // namespace quorvanel
