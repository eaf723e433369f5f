// backend/chat/gateway/ws_turn_events.h: what a chat window's runner events do on its socket.
//
// make_on_event gives the handler a window's runner calls (on the runner's threads). It
// records usage and merges the turn's statistics there, then hands each event to the
// socket's loop, where, in the window's order: `turn_complete` ends the turn (the session id,
// the new product documents and the assistant message with its statistics and tool calls
// are stored, `assistant_message` and `agent_end` sent, issue-chat states finished, memory
// extraction started, the next queued message dispatched); an `error` that ends the run ends
// the window's turn with `agent_end` "error", unless it is a context overflow that a summary
// continuation can still take over (the window's runner is restarted on a summary of the
// conversation and the turn's message sent again); every other event is forwarded with the
// window's id. A socket that closed still stores what its turns leave; only the sends are
// skipped.
//
// Threads: make_on_event, end_turn_with_error: the event loop (the handler itself is called
// on the runner's threads); decide_turn_finalize, read_runner_error: any thread;
// _complete_issue_chat_operations: any thread but the event loop (it rewrites the issue file).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/agents/runner_event.h"
#include "backend/http/task.h"

namespace quorvanel {

class ChatSocket;
struct DocsSnapshot;

struct TurnFinalize {
  int pending_after = 0;
  int bridge_after = 0;
  bool send_agent_start = false;
};

// The pending count and bridge tokens after a turn ended: one turn fewer; an
// interrupt-and-send turn still running takes over (a bridge consumed, agent_start sent);
// otherwise the window comes to rest (0, 0).
TurnFinalize decide_turn_finalize(int pending_before, int bridge_before);

// The type and text of an `error` event. From object data: the type is `error_type`, else
// `type`; the text `message`, else `detail`, else `value`. Otherwise no type and the data as
// text. An untyped text that reads as a context overflow has the type "context_overflow".
// `will_retry`: the runner marked the failure as one its retry loop takes up again (the run
// goes on; see AgentRunner::_emit_attempt_error).
struct RunnerErrorInfo {
  std::string type;
  std::string text;
  bool will_retry = false;
  bool terminal = false;  // the closing error of an interactive turn that has ended
};
RunnerErrorInfo read_runner_error(const RunnerEvent& event);

// The documents of a product project now: the files under `docs` (relative paths, at any
// depth; names starting with "." and everything under `attachments` left out) and the
// modification time of docs/prototypes/index.html (0 when absent). Reads the folder: any
// thread but the event loop.
DocsSnapshot take_docs_snapshot(const std::filesystem::path& project_dir);

// `stats`: the statistics the turn starts from (a reconnecting socket takes over those of the
// runner's running turn); null for none.
RunnerEventCallback make_on_event(const std::shared_ptr<ChatSocket>& socket, const std::string& window_id,
                                  nlohmann::ordered_json stats = nullptr);

// (loop) After an error ended the window's turn: fallback record dropped; when a turn was
// pending: pending count 0, bridge tokens dropped, the window marked error-ended,
// `agent_end` {reason "error"}, the send queue paused.
void end_turn_with_error(ChatSocket& socket, const std::string& window_id);

// Finishes the issue-chat states of the issues of the project bound to the window (and among
// `related_issue_ids`; nothing without them): "analyzing" -> "analyzed", "planning" ->
// "plan_ready", and with `include_execution` "executing" of the action "execute" ->
// "awaiting_verification". Each update clears the active-chat fields and `previous_status`.
// Answers one {issue_id, status, title, window_id, source "issue_chat"} per update made.
nlohmann::ordered_json _complete_issue_chat_operations(const std::filesystem::path& project_dir,
                                                       const std::string& window_id,
                                                       const std::vector<std::string>& related_issue_ids,
                                                       bool include_execution);

}  // namespace quorvanel
