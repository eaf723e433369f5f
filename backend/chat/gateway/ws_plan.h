// backend/chat/gateway/ws_plan.h: plan mode on a chat socket.
//
// A user message that starts with "/plan" runs the window's agent in the tool's plan
// permission mode. The agent writes plan markers (plan_parser.h) into its answer, asks plan
// questions and may write plan documents, either into the agent tool's own plans folder
// (`.claude/plans` in the home folder) or into the project's `plan` folder. This module keeps
// what the gateway adds to that:
//   - the plan source of a "/plan" turn (source message id, stable plan id, related issue
//     ids) and the two plan-folder snapshots taken as the turn starts;
//   - the preparation of every plan event before it reaches the socket (window, message,
//     issue and plan ids; the window's open plan question);
//   - the plan steps of the window's event handler: markers streamed in `agent_text` become
//     plan events, a marker question pauses the agent (ws_turn_events.cpp calls in);
//   - the plan part of a turn's end: remaining markers, an implicit question, the answer of a
//     Codex or Gemini plan turn stored as a plan file, the plan documents of the turn imported
//     or registered, their paths shown in the answer.
// The answers to plan questions (the client action `plan_response`) are ws_plan_response.h's.
//
// Threads: the event loop, except the pure functions (any thread) and the snapshots (any
// thread but the event loop). File and registry work runs on the worker pool and is awaited.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/agents/runner_event.h"
#include "backend/http/task.h"
#include "backend/projects/plan_parser.h"

namespace quorvanel {

class ChatSocket;

// ---- Pure helpers (any thread) ----

// The message id named in a "/plan" text: the value after "target_message_id", else after
// "source_message_id" (either followed by ":" or "="), else after "目标消息 ID" (":" or "："),
// names and separators matched in any case with blanks allowed around the separator; a value
// is made of letters, digits, "_", ".", ":" and "-". Empty when none is named.
std::string _extract_source_message_id(std::string_view text);

// "p_" + the source id ("conversation" when empty) with every character other than an ASCII
// letter, digit, "_" or "-" replaced by "_", cut to 32 characters, + "_" + the first 8 hex
// digits of the SHA-1 of window id + ":" + source id (or "conversation"). The same window and
// source message always give the same id.
std::string _stable_plan_id(std::string_view window_id, std::string_view source_message_id);

// Whether the choice, trimmed and in lower case, is one of the rejection words
// (NEGATIVE_PLAN_CHOICES).
bool is_negative_plan_choice(std::string_view choice);
extern const std::vector<std::string_view> NEGATIVE_PLAN_CHOICES;

// The answer with every path to a Markdown file of the agent tool's plans folder ("~",
// "$HOME", "/Users/<name>", "/home/<name>" or "<drive>:\Users\<name>", then ".claude",
// "plans" and the file name, "/" or "\" between the parts) replaced by the path of the
// imported document (`documents`: records with `path`) of the same file name, when some
// imported document lies in "plan/". Paths whose file name matches none stay.
std::string _replace_claude_plan_paths(std::string text, const nlohmann::ordered_json& documents);

// The plan event types the gateway prepares.
bool is_plan_event_type(std::string_view type);

// ---- Plan folders (any thread but the event loop) ----

// Resolved path -> modification time (epoch seconds) of the Markdown files of a plans folder.
using PlanSnapshot = std::map<std::string, double>;
// At most this many files are kept per snapshot (a folder holding more is read only so far).
inline constexpr size_t MAX_PLAN_SNAPSHOT_FILES = 10000;
// At most this many plan documents are imported or registered per turn; later ones are left
// where the agent wrote them (each registration rescans the project).
inline constexpr size_t MAX_PLAN_DOCUMENTS_PER_TURN = 50;

// `.claude/plans` in the home folder (HOME of the process).
std::filesystem::path claude_plans_dir();
// The Markdown files directly in claude_plans_dir() (a link leading out of it is left out);
// empty when it is missing.
PlanSnapshot snapshot_claude_plans();
// The Markdown files at any depth under the project's `plan` folder (links are not followed);
// empty when it is missing.
PlanSnapshot snapshot_project_plans(const std::filesystem::path& project_dir);

// ---- The window's plan state (loop) ----

// What one event handler keeps of its turn: the streamed-marker buffer and whether the
// current turn had a plan question. Used by the handler's loop steps only.
struct PlanTurnState {
  PlanStreamBuffer buffer;
  bool question_seen = false;
};

// Start of a "/plan" turn (`text`: the message as typed): both plan snapshots and the plan
// source of the window.
http::Task<void> plan_turn_begin(std::shared_ptr<ChatSocket> socket, std::string window_id, std::string text,
                                 std::vector<std::string> related_issue_ids);

// The event ({type, data}) ready for the socket; the open question follows it (see the file
// comment). Events of other types come back unchanged.
nlohmann::ordered_json _prepare_plan_event(ChatSocket& socket, const std::string& window_id,
                                           const nlohmann::ordered_json& event);

// The handler's steps for plan events and `agent_text`: sends what they make and answers the
// event still to forward (an `agent_text` with the markers taken out), or nothing.
http::Task<std::optional<RunnerEvent>> plan_handle_event(std::shared_ptr<ChatSocket> socket, std::string window_id,
                                                         std::shared_ptr<PlanTurnState> state, RunnerEvent event);

// The plan part of a turn end: the answer's text from here on, whether the turn had a plan
// question, and the plan documents of the turn (records with `path` and `title`).
struct PlanTurnEnd {
  std::string text;
  bool had_question = false;
  nlohmann::ordered_json documents = nlohmann::ordered_json::array();
};
// `paused`: the runner ended the turn itself to wait on a question of the tool.
http::Task<PlanTurnEnd> plan_turn_end(std::shared_ptr<ChatSocket> socket, std::string window_id,
                                      std::shared_ptr<PlanTurnState> state, std::string text, bool paused);

// After the assistant message went out: each plan document of the turn is registered with the
// window and announced with `plan_document`.
http::Task<void> plan_announce_documents(std::shared_ptr<ChatSocket> socket, std::string window_id,
                                         nlohmann::ordered_json documents, std::vector<std::string> related_issue_ids);

// ---- Shared with the plan answers (ws_plan_response.h) ----

// Ids as trimmed texts, blanks dropped, repeats removed (first place kept).
std::vector<std::string> plan_ws_ids(const nlohmann::ordered_json& value);
// The ids without empty ones and repeats (first place kept).
std::vector<std::string> plan_ws_unique(std::vector<std::string> ids);
// The window's plan source, or null.
const nlohmann::ordered_json* plan_ws_source(const ChatSocket& s, const std::string& window_id);
// The issue ids stored on the message `message_id` of the window's conversation, else those of
// the newest message that has any (any thread but the event loop).
std::vector<std::string> plan_ws_issue_ids_from_conversation(const std::filesystem::path& dir,
                                                             const std::string& module, const std::string& window_id,
                                                             const std::string& message_id);

}  // namespace quorvanel
