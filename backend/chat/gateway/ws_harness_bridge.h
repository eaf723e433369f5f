// backend/chat/gateway/ws_harness_bridge.h: the development engine's events of an execution
// started from a chat window, forwarded into that window, and the window's issue updates of
// such an execution.
//
// A bridge is one listener of the engine for one project, registered for as long as the
// execution runs (the registration's life). It keeps the event types of its set and drops the
// rest; a kept event reaches the window as the engine's event with `window_id` and `origin`
// "harness" beside `type`, and its data (an object, or {value: data}) with both added where
// missing. The listener runs on the emitting thread and only hands the send to the event loop;
// a socket whose loop has ended (or the loop itself stopped) sends nothing.
//
//   auto bridge = register_harness_bridge(socket, window_id, execution_bridge_types());
//   co_await orchestrator().resume_bug_fix(project_id, dir);   // events reach the window
//   bridge.reset();
//
// Threads: register_harness_bridge, the sets and harness_bridged_event from any thread;
// send_harness_event and announce_issues_executing on the event loop; bind_issues_to_window any
// thread but the event loop (the issue store).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/orchestration/event_bus.h"

namespace quorvanel {

class ChatSocket;

// The 30 event types of an execution started by execute_now or an approved plan.
const std::set<std::string>& execution_bridge_types();
// The fix queue's 27: those without harness_event, validation_task_queued and
// validation_plan_updated.
const std::set<std::string>& fix_queue_bridge_types();

// The engine's event as the window sees it.
nlohmann::ordered_json harness_bridged_event(const nlohmann::ordered_json& event, const std::string& window_id);

// Bridged events of one bridge waiting for the loop; beyond it an event is dropped (counted and
// logged), so an engine that emits faster than the loop sends cannot fill the memory.
inline constexpr size_t HARNESS_BRIDGE_MAX_PENDING = 8192;

// The bridge's listener: each kept event, bridged, handed to `deliver` on the event loop.
EventBus::Listener harness_bridge_listener(std::function<void(const nlohmann::ordered_json&)> deliver,
                                           std::string window_id, std::set<std::string> types,
                                           size_t max_pending = HARNESS_BRIDGE_MAX_PENDING);

// Registers the bridge with the engine for the socket's project; the listener keeps only a weak
// hold on the socket.
EventBus::ListenerRegistration register_harness_bridge(const std::shared_ptr<ChatSocket>& socket,
                                                       const std::string& window_id,
                                                       const std::set<std::string>& types);

// {type "harness_event", origin, data}.
void send_harness_event(ChatSocket& socket, const std::string& origin, nlohmann::ordered_json data);

// (issue id, title) of each issue.
using IssueTitles = std::vector<std::pair<std::string, std::string>>;
// Binds each issue to the window as executing (action "execute", no message); answers the
// titles ("" for an issue the store does not hold).
IssueTitles bind_issues_to_window(const std::filesystem::path& project_dir, const std::vector<std::string>& ids,
                                  const std::string& window_id);
// `issue_update` {issue_id, status "executing", title, window_id} for each.
void announce_issues_executing(ChatSocket& socket, const IssueTitles& issues, const std::string& window_id);

}  // namespace quorvanel
