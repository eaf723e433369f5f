// backend/runtime_routes/runtime_socket_vocabulary.h: what every part of the runtime socket
// `/ws/runtime/{project_id}` and the runtime routes share: the project lookup, the slot's task
// type, the outbound path with its replayable types, and the translation of runner events
// into socket messages.
//
//   RuntimeOutbox out(project_id, ws);
//   out.send("runtime_log", {{"line", ">>> 开始构建镜像..."}});
//
// Threads: get_project_by_id on any thread but the event loop; the outbox on the event loop
// only; the filter and the type checks on any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/http/websocket.h"

namespace quorvanel {

namespace auth {
struct TokenInfo;
}

// The task type of the one slot every job of the runtime socket shares.
inline constexpr const char* RUNTIME_TASK_TYPE = "runtime";

// The project's record of projects.json (read on every call), or nullopt; a damaged registry
// throws.
std::optional<nlohmann::ordered_json> get_project_by_id(const std::string& project_id);

// Whether messages of the type enter the slot's replay cache.
bool is_replayable_runtime_type(std::string_view type);

// One runner event as the socket shows it: a runtime_log line or an error; nullopt for every
// other event (neither sent nor cached).
std::optional<nlohmann::ordered_json> runtime_event_filter(const nlohmann::ordered_json& event);
// "[工具调用] " + tool name (+ " · " + summary) of a tool_call event's data.
std::string runtime_tool_line(const nlohmann::ordered_json& data);

// The one outbound path of the runtime socket's handlers and jobs of a project.
class RuntimeOutbox {
 public:
  RuntimeOutbox(std::string project_id, http::WebSocket own);
  const std::string& project_id() const { return project_id_; }
  // The bridge token the socket was accepted with; null for a local caller.
  const std::shared_ptr<const auth::TokenInfo>& caller() const { return caller_; }
  // {"type": type, "data": data} to the socket bound to the slot, else the own one; a socket
  // that does not take it is unbound (when it is the bound one) and the message is not
  // retried; a replayable type is cached whether or not it was delivered.
  void send(const std::string& type, nlohmann::ordered_json data) const;
  void error(const std::string& message) const;

 private:
  std::string project_id_;
  http::WebSocket own_;
  std::shared_ptr<const auth::TokenInfo> caller_;
};

}  // namespace quorvanel
