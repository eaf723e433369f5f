// backend/chat/gateway/ws_send_queue.h: the send queue of a chat socket's windows.
//
// While a window's runner answers, a new message with the default send behaviour waits in the
// window's queue (at most MAX_CHAT_QUEUE_ITEMS) and is put back on the socket's inbound queue
// when the turn has ended. The queue lives in the socket's state and goes with it.
//
// Threads: the socket operations on the event loop (they change the socket's state without
// awaiting anything, so no other flow sees a queue half changed).
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanel {

class AgentRunner;
class ChatSocket;

inline constexpr int MAX_CHAT_QUEUE_ITEMS = 20;

// "queue_after_current" (also for missing or unknown values), "interrupt_and_send" or
// "dispatch_queued"; trimmed, any case.
std::string normalize_send_behavior(const nlohmann::ordered_json& value);
// A runner whose turn is in progress (its tool started or still starting, or between attempts).
bool runner_is_busy(const std::shared_ptr<AgentRunner>& runner);
// Both the id and the runner's provider instance id are non-empty and equal.
bool runner_matches_provider(const std::shared_ptr<AgentRunner>& runner, std::string_view provider_id);
bool runner_is_busy_for_provider(const std::shared_ptr<AgentRunner>& runner, std::string_view provider_id);
// Busy, and for a provider id, on that provider; never for a runner just started for the
// message.
bool should_queue_running_turn(const std::shared_ptr<AgentRunner>& runner, std::string_view provider_id,
                               bool just_started = false);
// One line of the message's text, at most 160 characters ("…" marks a cut).
std::string build_queue_preview(const nlohmann::ordered_json& message);
nlohmann::ordered_json make_queue_item(const std::string& window_id, const nlohmann::ordered_json& frame);
nlohmann::ordered_json public_queue_item(const nlohmann::ordered_json& item);
nlohmann::ordered_json public_queue(const nlohmann::ordered_json& items);
// The index and a copy of the item with that id; -1 and null when there is none.
std::pair<int, nlohmann::ordered_json> find_queue_item(const nlohmann::ordered_json& items, std::string_view item_id);
// The named items first, in the order named (unknown ids ignored, a repeated id counts at its
// first place), then the others in their previous order.
nlohmann::ordered_json reorder_queue(const nlohmann::ordered_json& items, const std::vector<std::string>& item_ids);

// ---- Socket operations (loop); each announces the queue with message_queue_updated ----
// `stored`: the frame's message is in the conversation already (a send task queued it after
// its handler stored it); its dispatch neither stores nor shows it again.
void queue_enqueue(ChatSocket& socket, const std::string& window_id, const nlohmann::ordered_json& frame,
                   bool stored = false);
// Whether the window's queue item holds a message stored already (see queue_enqueue).
bool queue_item_stored(ChatSocket& socket, const std::string& window_id, const std::string& item_id);
bool queue_clear(ChatSocket& socket, const std::string& window_id, const std::string& reason);
// After a turn: with a reason every item pauses; without, the first queued item is sent.
void queue_dispatch_after_turn(ChatSocket& socket, const std::string& window_id, const std::string& reason = {});
// No id: nothing; an unknown id is only announced.
void queue_delete(ChatSocket& socket, const std::string& window_id, const std::string& item_id, const std::string& reason);
// Edits a waiting item with the message fields the frame has.
void queue_update(ChatSocket& socket, const std::string& window_id, const std::string& item_id,
                  const nlohmann::ordered_json& frame);
// The named items first, in the order named; the others after them as they were.
void queue_reorder(ChatSocket& socket, const std::string& window_id, const std::vector<std::string>& item_ids);
void queue_promote(ChatSocket& socket, const std::string& window_id, const std::string& item_id);
// Moves the item to the front and sends it at once, interrupting the running turn.
void queue_interrupt_and_run(ChatSocket& socket, const std::string& window_id, const std::string& item_id);
void queue_remove_after_send(ChatSocket& socket, const std::string& window_id, const std::string& item_id);
void queue_mark_status(ChatSocket& socket, const std::string& window_id, const std::string& item_id,
                       const std::string& status, const std::string& reason);

}  // namespace quorvanel
