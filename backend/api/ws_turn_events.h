// backend/api/ws_turn_events.h: what a chat window's runner events do on its socket.
//
// make_on_event gives the handler a window's runner calls (on the runner's threads). It
// records usage, then hands the event to the socket's loop, where, in the window's order:
// statistics are merged into the window's snapshot, `turn_complete` ends the turn (the
// session id and the assistant message are stored, `assistant_message` and `agent_end`
// sent, the next queued message dispatched), an `error` ends the window's turn with
// `agent_end` "error", and every other event is forwarded with the window's id. A socket that
// closed still stores what its turns leave; only the sends are skipped.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "backend/agents/runner_event.h"
#include "backend/http/task.h"

namespace quorvanel {

class ChatSocket;

struct TurnFinalize {
  int pending_after = 0;
  int bridge_after = 0;
  bool send_agent_start = false;
};

// The pending count and bridge tokens after a turn ended: one turn fewer; an
// interrupt-and-send turn still running takes over (a bridge consumed, agent_start sent);
// otherwise the window comes to rest (0, 0).
TurnFinalize decide_turn_finalize(int pending_before, int bridge_before);

// `stats`: the statistics the turn starts from (a reconnecting socket takes over those of the
// runner's running turn); null for none.
RunnerEventCallback make_on_event(const std::shared_ptr<ChatSocket>& socket, const std::string& window_id,
                                  nlohmann::ordered_json stats = nullptr);

// (loop) After an error ended the window's turn: pending count 0, bridge tokens dropped, the
// window marked error-ended, `agent_end` {reason "error"}, the send queue paused.
void end_turn_with_error(ChatSocket& socket, const std::string& window_id);

}  // namespace quorvanel
