/*
 * Holds the messages that wait for a window's runner, one ordered JSON list per window on the
 * socket, and decides when a message has to wait. An item starts as "queued"; when a turn ends
 * well the first becomes "dispatching" and its payload is pushed back into the socket's inbound
 * frames with the item id. It stays listed until queue_remove_after_send is called with that id,
 * which keeps it from being dispatched twice. After a change the client gets the whole list again,
 * not a difference.
 */
#include "backend/chat/gateway/ws_send_queue.h"

#include "backend/agents/agent_runner.h"
#include "backend/chat/gateway/chat_ws_socket.h"
#include "backend/utils/json_io.h"
#include "backend/utils/random_id.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

namespace {

using ojson = nlohmann::ordered_json;

// A window without a list is announced as an empty array, which lets the client clear its view
// after the last item has gone.
void send_queue_announce(ChatSocket& socket, const std::string& window_id, const std::string& reason) {
  auto it = socket.window_message_queues.find(window_id);
  ojson items = it == socket.window_message_queues.end() ? ojson::array() : public_queue(it->second);
  socket.send("message_queue_updated",
              {{"window_id", window_id}, {"reason", reason}, {"items", items}, {"limit", MAX_CHAT_QUEUE_ITEMS}});
}

// Returns a pointer into the live list, valid only until that list is changed. `index` may be null
// and is written only on a hit.
ojson* send_queue_find(ChatSocket& socket, const std::string& window_id, const std::string& item_id, size_t* index) {
  auto it = socket.window_message_queues.find(window_id);
  if (it == socket.window_message_queues.end()) return nullptr;
  int found = find_queue_item(it->second, item_id).first;
  if (found < 0) return nullptr;
  if (index) *index = static_cast<size_t>(found);
  return &it->second[static_cast<size_t>(found)];
}

}  // namespace

// Case and outer blanks don't matter: " Interrupt_And_Send " is accepted. Any other text, and a
// value that is not a string, falls back to waiting for the current turn.
std::string normalize_send_behavior(const ojson& value) {
  std::string v = value.is_string() ? to_lower(trim(value.get<std::string>())) : std::string();
  if (v == "interrupt_and_send" || v == "dispatch_queued") return v;
  return "queue_after_current";
}

// A missing runner is idle, and a turn marked as in progress counts only while the runner is live.
bool runner_is_busy(const std::shared_ptr<AgentRunner>& runner) {
  return runner && runner->is_live() && runner->is_turn_in_progress();
}

// An unknown provider on either side is no match, not a wildcard.
bool runner_matches_provider(const std::shared_ptr<AgentRunner>& runner, std::string_view provider_id) {
  if (!runner || provider_id.empty()) return false;
  auto own = runner->provider_instance_id();
  return own && !own->empty() && *own == provider_id;
}

bool runner_is_busy_for_provider(const std::shared_ptr<AgentRunner>& runner, std::string_view provider_id) {
  return runner_is_busy(runner) && runner_matches_provider(runner, provider_id);
}

// With a provider named, only a busy runner of that provider makes the message wait: a busy runner
// on "a" queues a message for "a" or for no provider, but not one for "b". `just_started`
// overrides all of this.
bool should_queue_running_turn(const std::shared_ptr<AgentRunner>& runner, std::string_view provider_id,
                               bool just_started) {
  if (just_started) return false;
  return provider_id.empty() ? runner_is_busy(runner) : runner_is_busy_for_provider(runner, provider_id);
}

std::string build_queue_preview(const ojson& message) {
  std::string text;
  if (message.is_array()) {
    // Of a message made of parts only the first is shown; an empty array gives an empty preview.
    if (!message.empty()) {
      const ojson& first = message[0];
      text = first.is_object() ? compact_text(first.value("text", ojson(""))) : compact_text(first);
    }
  } else {
    text = compact_text(message);
  }
  text = trim(collapse_whitespace(text));
  // Measured in characters, not bytes, so Chinese text is not cut inside a character. 160
  // characters stay whole; 161 become the first 159, less trailing spaces, plus "…".
  if (utf8_length(text) > 160) {
    std::string cut(utf8_prefix(text, 159));
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    text = cut + "…";
  }
  return text;
}

// Keeps the client's whole frame as payload, so that the message can later be replayed with its
// attachments and context choices.
ojson make_queue_item(const std::string& window_id, const ojson& frame) {
  ojson payload = frame;
  payload.erase("action");
  // Marks the frame as coming from the queue when it is pushed back as inbound.
  payload["send_behavior"] = "dispatch_queued";
  double now = epoch_seconds();
  std::string id = uuid4();
  // The dashes go first so that the 12 characters kept are all hex digits: "1b4e28ba-2fa1-…"
  // becomes "q_1b4e28ba2fa1".
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return {{"id", "q_" + id.substr(0, 12)},
          {"window_id", window_id},
          {"payload", payload},
          {"preview", build_queue_preview(payload.value("message", ojson("")))},
          {"status", "queued"},
          {"reason", ""},
          {"created_at", now},
          {"updated_at", now}};
}

// The client's view of an item: of the payload only the message, two counts, the context fields
// and an image flag are shown. The status is given under two keys with the same value, and the
// internal `stored` mark is left out.
ojson public_queue_item(const ojson& item) {
  const ojson payload = item.value("payload", ojson::object());
  std::string status = item.value("status", "");
  if (status.empty()) status = "queued";
  // A missing key or a value that is not an array counts as 0.
  auto count = [&](const char* key) -> size_t {
    auto it = payload.find(key);
    return it != payload.end() && it->is_array() ? it->size() : 0;
  };
  bool has_images = false;
  // One attachment with a non-blank `cache_id` is enough to set the flag.
  if (auto it = payload.find("attachments"); it != payload.end() && it->is_array()) {
    for (const auto& a : *it)
      if (a.is_object() && a.contains("cache_id") && !compact_text(a["cache_id"]).empty()) has_images = true;
  }
  return {{"id", item.value("id", "")},
          {"window_id", item.value("window_id", "")},
          {"preview", item.value("preview", "")},
          {"status", status},
          {"state", status},
          {"reason", item.value("reason", "")},
          {"created_at", item.value("created_at", 0.0)},
          {"updated_at", item.value("updated_at", 0.0)},
          {"message", payload.value("message", ojson(""))},
          {"attachments_count", count("attachments")},
          {"mentions_count", count("mentions")},
          {"context_mode", payload.value("resume_context_mode", ojson(nullptr))},
          {"context_action", payload.value("context_action", ojson(nullptr))},
          {"has_images", has_images}};
}

ojson public_queue(const ojson& items) {
  ojson out = ojson::array();
  for (const auto& item : items) out.push_back(public_queue_item(item));
  return out;
}

// Returns a copy of the item, so callers that want to change it must go through the index. The
// index is -1 when the id is unknown or the value is no array.
std::pair<int, ojson> find_queue_item(const ojson& items, std::string_view item_id) {
  if (!items.is_array()) return {-1, nullptr};
  for (size_t i = 0; i < items.size(); ++i) {
    const ojson& item = items[i];
    if (item.is_object() && item.value("id", "") == item_id) return {static_cast<int>(i), item};
  }
  return {-1, nullptr};
}

// Never loses or doubles an item: for a, b, c and the ids c, x, c the result is c, a, b. Unknown
// and repeated ids are skipped, and items not named follow in their old order.
ojson reorder_queue(const ojson& items, const std::vector<std::string>& item_ids) {
  ojson reordered = ojson::array();
  if (!items.is_array()) return reordered;
  std::vector<bool> taken(items.size(), false);
  for (const auto& id : item_ids) {
    int index = find_queue_item(items, id).first;
    if (index < 0 || taken[static_cast<size_t>(index)]) continue;
    taken[static_cast<size_t>(index)] = true;
    reordered.push_back(items[static_cast<size_t>(index)]);
  }
  for (size_t i = 0; i < items.size(); ++i)
    if (!taken[i]) reordered.push_back(items[i]);
  return reordered;
}

void queue_enqueue(ChatSocket& socket, const std::string& window_id, const ojson& frame, bool stored) {
  // Creates the window's entry when there is none; it starts as null and is made an array on the
  // next line.
  ojson& items = socket.window_message_queues[window_id];
  if (!items.is_array()) items = ojson::array();
  // A full list refuses the new message with an error and keeps what it has.
  if (static_cast<int>(items.size()) >= MAX_CHAT_QUEUE_ITEMS) {
    socket.send("message_queue_error", {{"window_id", window_id},
                                        {"message", "当前窗口最多排队 " + std::to_string(MAX_CHAT_QUEUE_ITEMS) +
                                                        " 条消息，请先整理队列。"}});
    return;
  }
  ojson item = make_queue_item(window_id, frame);
  // Written only when true; queue_item_stored reads a missing key as false.
  if (stored) item["stored"] = true;
  items.push_back(std::move(item));
  send_queue_announce(socket, window_id, "queued");
}

bool queue_item_stored(ChatSocket& socket, const std::string& window_id, const std::string& item_id) {
  const ojson* item = item_id.empty() ? nullptr : send_queue_find(socket, window_id, item_id, nullptr);
  return item && item->value("stored", false);
}

// Without a list nothing is announced, and false tells the caller so.
bool queue_clear(ChatSocket& socket, const std::string& window_id, const std::string& reason) {
  if (socket.window_message_queues.erase(window_id) == 0) return false;
  send_queue_announce(socket, window_id, reason);
  return true;
}

// Called when a turn has ended. With a reason the whole list is paused and nothing is sent;
// without one at most the first item goes out, and the next has to wait for another call.
void queue_dispatch_after_turn(ChatSocket& socket, const std::string& window_id, const std::string& reason) {
  auto it = socket.window_message_queues.find(window_id);
  if (it == socket.window_message_queues.end() || it->second.empty()) return;
  double now = epoch_seconds();
  if (!reason.empty()) {
    for (auto& item : it->second) {
      item["status"] = "paused";
      item["reason"] = reason;
      item["updated_at"] = now;
    }
    send_queue_announce(socket, window_id, "paused");
    return;
  }
  ojson& first = it->second[0];
  // Only the head is looked at, so order is kept: a paused or still dispatching first item blocks
  // a queued second one.
  if (first.value("status", "queued") != "queued") {
    send_queue_announce(socket, window_id, "blocked");
    return;
  }
  // The item stays in the list under this status, so a further turn end reports "blocked" instead
  // of sending it again.
  first["status"] = "dispatching";
  first["reason"] = "";
  first["updated_at"] = now;
  send_queue_announce(socket, window_id, "dispatching");
  socket.send("message_queue_dispatching", {{"window_id", window_id}, {"item", public_queue_item(first)}});
  ojson payload = first.value("payload", ojson::object());
  // The id travels with the frame so that the item can be found and removed once it was sent.
  payload["queue_item_id"] = first.value("id", "");
  payload["window_id"] = window_id;
  socket.push_inbound(std::move(payload));
}

void queue_delete(ChatSocket& socket, const std::string& window_id, const std::string& item_id,
                  const std::string& reason) {
  if (item_id.empty()) return;
  size_t index = 0;
  if (send_queue_find(socket, window_id, item_id, &index)) {
    ojson& items = socket.window_message_queues[window_id];
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
    // An emptied list is dropped altogether, so that queue_clear finds nothing to clear.
    if (items.empty()) socket.window_message_queues.erase(window_id);
  }
  // Also sent for an unknown id, which brings a client with an outdated list up to date.
  send_queue_announce(socket, window_id, reason);
}

// Merges the frame into the item: the keys it has replace the old values, the others stay. The
// item ends as "queued" whatever it was, so editing a paused message releases it.
void queue_update(ChatSocket& socket, const std::string& window_id, const std::string& item_id, const ojson& frame) {
  ojson* item = item_id.empty() ? nullptr : send_queue_find(socket, window_id, item_id, nullptr);
  if (!item) {
    send_queue_announce(socket, window_id, "not_found");
    return;
  }
  // A copy of the payload is already on its way as an inbound frame, so an edit here would no
  // longer reach it.
  if (item->value("status", "") == "dispatching") {
    socket.send("message_queue_error",
                {{"window_id", window_id}, {"item_id", item_id}, {"message", "这条队列消息正在发送，不能编辑。"}});
    return;
  }
  ojson& payload = (*item)["payload"];
  if (!payload.is_object()) payload = ojson::object();
  if (auto it = frame.find("message"); it != frame.end()) {
    // A null message becomes an empty text; for the keys below null is stored as it is.
    payload["message"] = it->is_null() ? ojson("") : *it;
    item->erase("stored");  // an edited text is a message of its own, stored as it is sent
  }
  // Only these keys are taken over, so an edit can't change the item's id, window or other payload
  // fields.
  for (const char* key : {"attachments", "mentions", "related_issue_ids", "resume_context_mode",
                          "resume_context_decision", "context_action", "resume_checkpoint_id",
                          "resume_history_item_id", "image_generation_mode", "image_count"}) {
    if (auto it = frame.find(key); it != frame.end()) payload[key] = *it;
  }
  payload["send_behavior"] = "dispatch_queued";
  (*item)["preview"] = build_queue_preview(payload.value("message", ojson("")));
  (*item)["status"] = "queued";
  (*item)["reason"] = "";
  (*item)["updated_at"] = epoch_seconds();
  send_queue_announce(socket, window_id, "updated");
}

// The list may be named only in part, see reorder_queue. Statuses stay with their items, so a
// paused one moved to the front still blocks the queue.
void queue_reorder(ChatSocket& socket, const std::string& window_id, const std::vector<std::string>& item_ids) {
  auto it = socket.window_message_queues.find(window_id);
  if (it != socket.window_message_queues.end()) it->second = reorder_queue(it->second, item_ids);
  send_queue_announce(socket, window_id, "reordered");
}

// Moves the item to the front without dispatching it. For the first item or an unknown id the list
// stays as it is, and it is announced all the same.
void queue_promote(ChatSocket& socket, const std::string& window_id, const std::string& item_id) {
  size_t index = 0;
  if (!item_id.empty() && send_queue_find(socket, window_id, item_id, &index) && index > 0) {
    ojson& items = socket.window_message_queues[window_id];
    ojson item = items[index];
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
    items.insert(items.begin(), std::move(item));
  }
  send_queue_announce(socket, window_id, "promoted");
}

// Sends one item at once, whatever its place and even when paused; only an item already
// dispatching is left alone, so it can't go out twice.
void queue_interrupt_and_run(ChatSocket& socket, const std::string& window_id, const std::string& item_id) {
  size_t index = 0;
  ojson* found = item_id.empty() ? nullptr : send_queue_find(socket, window_id, item_id, &index);
  if (!found) {
    send_queue_announce(socket, window_id, "not_found");
    return;
  }
  if (found->value("status", "") == "dispatching") {
    send_queue_announce(socket, window_id, "dispatching");
    return;
  }
  ojson& items = socket.window_message_queues[window_id];
  // Copied before the erase, after which `found` no longer points at this item.
  ojson item = items[index];
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
  item["status"] = "dispatching";
  item["reason"] = "interrupt_and_run";
  item["updated_at"] = epoch_seconds();
  items.insert(items.begin(), item);
  send_queue_announce(socket, window_id, "interrupt_and_run");
  ojson payload = item.value("payload", ojson::object());
  // Changed only in the pushed copy: the listed item keeps "dispatch_queued" in its payload.
  payload["send_behavior"] = "interrupt_and_send";
  payload["queue_item_id"] = item.value("id", "");
  payload["window_id"] = window_id;
  socket.push_inbound(std::move(payload));
}

void queue_remove_after_send(ChatSocket& socket, const std::string& window_id, const std::string& item_id) {
  size_t index = 0;
  // Returns without an announcement when there is no id, as for a message that did not come from
  // the queue.
  if (item_id.empty() || !send_queue_find(socket, window_id, item_id, &index)) return;
  ojson& items = socket.window_message_queues[window_id];
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
  if (items.empty()) socket.window_message_queues.erase(window_id);
  send_queue_announce(socket, window_id, "sent");
}

// The status also serves as the reason of the announcement. Setting the head back to "queued" lets
// the next turn end dispatch it; another status there holds up the items behind it.
void queue_mark_status(ChatSocket& socket, const std::string& window_id, const std::string& item_id,
                       const std::string& status, const std::string& reason) {
  ojson* item = item_id.empty() ? nullptr : send_queue_find(socket, window_id, item_id, nullptr);
  if (!item) return;
  (*item)["status"] = status;
  (*item)["reason"] = reason;
  (*item)["updated_at"] = epoch_seconds();
  send_queue_announce(socket, window_id, status);
}

}  // namespace quorvanel
