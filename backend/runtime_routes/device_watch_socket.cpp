#include "backend/runtime_routes/device_watch_socket.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime_routes/device_watcher.h"
#include "backend/runtime_routes/runtime_socket_vocabulary.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {

namespace {

using ojson = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> device_socket_log() {
  static auto instance = get_logger("device_socket");
  return instance;
}

// A socket that no longer takes messages simply misses them.
http::Task<void> send_device_message(http::WebSocket ws, ojson message) {
  ws.send_text(message.dump());
  co_return;
}

// The frames until the socket closes; "refresh" runs a cycle, everything else is ignored.
http::Task<void> serve_device_frames(http::WebSocket& ws, std::shared_ptr<DeviceWatcherSession> session) {
  for (;;) {
    std::optional<nlohmann::json> frame;
    try {
      frame = co_await ws.receive_json();
    } catch (const http::InvalidMessage&) {
      continue;
    }
    if (!frame) co_return;
    if (!frame->is_object()) continue;
    auto action = frame->find("action");
    if (action != frame->end() && action->is_string() && *action == "refresh") co_await session->poll_cycle();
  }
}

}  // namespace

http::Task<void> runtime_device_websocket(http::WebSocket ws) {
  if (!auth::require_ws_local_or_videru(ws, "read")) co_return;
  co_await ws.accept();
  const std::string project_id = ws.request().path_param("project_id");
  auto lookup = [project_id] { return get_project_by_id(project_id); };
  std::optional<ojson> project = co_await http::run_blocking(lookup);
  if (!project || !project->is_object()) {
    ws.send_text(ojson{{"type", "error"}, {"data", {{"message", "项目不存在"}}}}.dump());
    try {
      co_await ws.close();
    } catch (const std::exception&) {
    }
    co_return;
  }
  ensure_runtime_providers_registered();
  auto path_it = project->find("path");
  const std::string project_path = path_it != project->end() && path_it->is_string() ? path_it->get<std::string>() : "";
  DeviceChangeCallback callback = [ws](const ojson& message) { return send_device_message(ws, message); };
  DeviceWatch watch = device_watcher().start_watching(project_id, project_path, std::move(callback));
  try {
    co_await watch.session->poll_cycle();
    co_await serve_device_frames(ws, watch.session);
  } catch (const std::exception& e) {
    device_socket_log()->info("device socket of {} ends: {}", project_id, e.what());
  }
  device_watcher().stop_watching(project_id, watch.callback_id);
  try {
    co_await ws.close();
  } catch (const std::exception&) {
  }
}

}  // namespace quorvanel
