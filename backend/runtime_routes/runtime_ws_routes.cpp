#include "backend/runtime_routes/runtime_ws_routes.h"

#include <nlohmann/json.hpp>

#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/requests/auth.h"
#include "backend/runtime/runtime_operations.h"
#include "backend/runtime_routes/device_watch_socket.h"
#include "backend/runtime_routes/runtime_service_flows.h"
#include "backend/runtime_routes/runtime_session_flows.h"
#include "backend/runtime_routes/runtime_socket_vocabulary.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"

namespace quorvanel::runtime_router {

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> runtime_ws_log() {
  static auto instance = get_logger("runtime_ws");
  return instance;
}


ojson echoed(const json& message, const char* key) {
  auto it = message.find(key);
  return it == message.end() ? ojson() : ojson(*it);
}

http::Task<void> cancel_operation(RuntimeOutbox out, json message) {
  const std::string operation_id = text_field(message, "operation_id");
  ojson data{{"operation_id", operation_id.empty() ? ojson() : ojson(operation_id)},
             {"provider_kind", echoed(message, "provider_kind")},
             {"target_id", echoed(message, "target_id")},
             {"build_kind", echoed(message, "build_kind")}};
  RuntimeOperationRegistry& operations = runtime_operations();
  std::optional<RuntimeOperation> operation = operation_id.empty() ? std::nullopt : operations.get(operation_id);
  // A cancel already requested is not run again.
  if (operation && operation->cancelled()) {
    out.send("operation_cancel_requested", std::move(data));
    co_return;
  }
  if (!operation_id.empty() && co_await operations.cancel(operation_id)) {
    out.send("operation_cancel_requested", std::move(data));
    co_return;
  }
  out.error("operation 不存在或不可取消");
}

http::Task<void> on_new_message(RuntimeOutbox out, json message) {
  if (!message.is_object()) throw std::runtime_error("消息必须是 JSON 对象");
  const std::string action = text_field(message, "action");
  runtime_ws_log()->info("runtime socket of {}: action {}", out.project_id(), action);
  if (action == "generate_config" || action == "regenerate_config") co_await runtime_generate_config(out, std::move(message));
  else if (action == "build_and_start") co_await runtime_build_and_start(out);
  else if (action == "start") co_await runtime_start(out);
  else if (action == "import_run") co_await runtime_import_run(out, std::move(message));
  else if (action == "start_service") co_await runtime_start_service(out, std::move(message));
  else if (action == "stop_service") co_await runtime_stop_service(out, std::move(message));
  else if (action == "cancel_operation") co_await cancel_operation(out, std::move(message));
  else if (action == "start_session") co_await runtime_start_session(out, std::move(message));
  else if (action == "stop_session") co_await runtime_stop_session(out, std::move(message));
  else if (action == "run_session_artifact") co_await runtime_run_session_artifact(out, std::move(message));
  else if (action == "build_session_artifact") co_await runtime_build_session_artifact(out, std::move(message));
  else if (action == "build_and_run_session") co_await runtime_build_and_run_session(out, std::move(message));
}

http::Task<void> send_cancelled(std::string project_id, http::WebSocket own) {
  std::optional<http::WebSocket> bound = cli_task_manager().attached_websocket(project_id, RUNTIME_TASK_TYPE);
  const http::WebSocket& target = bound ? *bound : own;
  const std::string text = ojson{{"type", "cancelled"}, {"data", ojson::object()}}.dump();
  if ((target.closed() || !target.send_text(text)) && bound)
    cli_task_manager().detach_websocket(project_id, RUNTIME_TASK_TYPE, target);
  co_return;
}

http::Task<void> runtime_websocket(http::WebSocket ws) {
  if (!auth::require_ws_local_or_videru(ws, "operate")) co_return;
  co_await ws.accept();
  const std::string project_id = ws.request().path_param("project_id");
  RuntimeOutbox out(project_id, ws);
  CLITaskManager::ConversationLoopOptions options;
  options.cancel_actions = {"cancel"};
  options.send_cached_events = true;
  options.on_cancel = [project_id, ws](std::string) { return send_cancelled(project_id, ws); };
  // Named before the co_await (g++ 12 destroys such temporaries twice).
  std::function<http::Task<void>(json)> dispatch = [out](json message) { return on_new_message(out, std::move(message)); };
  std::string slot = RUNTIME_TASK_TYPE;
  co_await cli_task_manager().run_conversation_loop(project_id, slot, ws, std::move(dispatch), std::move(options));
}

}  // namespace

http::Router ws_router() {
  http::Router r;
  r.websocket("/ws/runtime/{project_id}", runtime_websocket);
  r.websocket("/ws/runtime/{project_id}/devices", runtime_device_websocket);
  return r;
}

}  // namespace quorvanel::runtime_router
