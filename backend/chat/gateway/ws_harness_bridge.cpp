/*
 * Carries engine events from the thread that emits them to a chat window on the event loop, and
 * marks issues as executing for that window. A listener filters each event by type, copies it with
 * the window's identity added and posts the copy to the loop, where it is delivered. Listener and
 * posted deliveries share one state block, whose counter bounds the events still waiting. The
 * issue helpers work as a pair: the store update returns the titles that the announcement then
 * sends.
 */
#include "backend/chat/gateway/ws_harness_bridge.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <atomic>

#include "backend/chat/gateway/chat_ws_socket.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/http/task.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {

using ojson = nlohmann::ordered_json;

namespace {
const NamedLogger harness_bridge_log{"chat_ws_harness_bridge"};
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

const std::set<std::string>& execution_bridge_types() {
  // Built once, on first use, from the fix queue's set, so a type added there is bridged here too.
  // C++ makes this initialisation thread-safe.
  static const std::set<std::string> types = [] {
    std::set<std::string> all = fix_queue_bridge_types();
    all.insert({"harness_event", "validation_task_queued", "validation_plan_updated"});
    return all;
  }();
  return types;
}

// The outer window_id and origin are always overwritten, while values already present inside data
// are kept. For window "w1", data "abc" becomes {"value": "abc", "window_id": "w1", "origin":
// "harness"}; missing data is wrapped the same way with a null value.
ojson harness_bridged_event(const ojson& event, const std::string& window_id) {
  ojson out = event;
  out["window_id"] = window_id;
  out["origin"] = "harness";
  const ojson raw = event.is_object() ? event.value("data", ojson()) : ojson();
  ojson data = raw.is_object() ? raw : ojson{{"value", raw}};
  if (!data.contains("window_id")) data["window_id"] = window_id;
  if (!data.contains("origin")) data["origin"] = "harness";
  out["data"] = std::move(data);
  return out;
}

EventBus::Listener harness_bridge_listener(std::function<void(const ojson&)> deliver, std::string window_id,
                                           std::set<std::string> types, size_t max_pending) {
  struct Bridge {
    std::function<void(const ojson&)> deliver;
    std::string window_id;
    std::set<std::string> types;
    size_t max_pending;
    std::atomic<size_t> pending{0};
    std::atomic<uint64_t> dropped{0};
  };
  // Shared ownership keeps this state alive for deliveries that are still queued after the
  // listener itself has been destroyed.
  auto bridge = std::make_shared<Bridge>();
  bridge->deliver = std::move(deliver);
  bridge->window_id = std::move(window_id);
  bridge->types = std::move(types);
  bridge->max_pending = max_pending;
  return [bridge](const ojson& event) {
    // Filtering comes first, so unwanted events cost neither a copy nor a place in the queue.
    if (!event.is_object() || !bridge->types.count(event.value("type", ""))) return;
    // fetch_add returns the count before the increment. With max_pending 2, two waiting events are
    // accepted; a third sees 2, takes its increment back and is dropped. Counting and testing in
    // one atomic step keeps the limit when several threads emit at once.
    if (bridge->pending.fetch_add(1) >= bridge->max_pending) {
      bridge->pending.fetch_sub(1);
      const uint64_t dropped = bridge->dropped.fetch_add(1) + 1;
      // Logs the first drop and then every thousandth, so that a long overload does not flood the
      // log.
      if (dropped == 1 || dropped % 1000 == 0)
        harness_bridge_log()->warn("window {}: {} bridged events dropped, the event loop is behind", bridge->window_id,
                                   dropped);
      return;
    }
    // The bridged copy is made here on the emitting thread, because the event is only a reference
    // and may be gone when the loop runs the closure.
    http::post_to_loop([bridge, bridged = harness_bridged_event(event, bridge->window_id)] {
      // The place is given back before delivery, so an exception from deliver cannot leave the
      // counter too high.
      bridge->pending.fetch_sub(1);
      bridge->deliver(bridged);
    });
  };
}

EventBus::ListenerRegistration register_harness_bridge(const std::shared_ptr<ChatSocket>& socket,
                                                       const std::string& window_id,
                                                       const std::set<std::string>& types) {
  // A strong pointer here would keep a closed socket alive for as long as the registration lasts.
  // Once the socket is gone, lock() returns null and the event is discarded.
  std::weak_ptr<ChatSocket> weak = socket;
  auto deliver = [weak](const ojson& bridged) {
    if (auto s = weak.lock()) s->safe_send(bridged);
  };
  // The caller has to hold the returned registration, as its lifetime is that of the bridge.
  return orchestrator().listener_context(socket->project_id(), harness_bridge_listener(deliver, window_id, types));
}

// The message gets no window_id here; a caller that needs one has to put it into data.
void send_harness_event(ChatSocket& socket, const std::string& origin, ojson data) {
  socket.safe_send(ojson{{"type", "harness_event"}, {"origin", origin}, {"data", std::move(data)}});
}

IssueTitles bind_issues_to_window(const std::filesystem::path& dir, const std::vector<std::string>& ids,
                                  const std::string& window_id) {
  IssueTitles out;
  // The result has one entry per id in the given order, including ids without a record, so those
  // are announced too, with an empty title.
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

void announce_issues_executing(ChatSocket& socket, const IssueTitles& issues, const std::string& window_id) {
  for (const auto& [id, title] : issues)
    socket.send("issue_update", {{"issue_id", id}, {"status", "executing"}, {"title", title}, {"window_id", window_id}});
}

}  // namespace quorvanel
