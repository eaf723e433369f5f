/*
 * Turns the events of a window's runner into socket messages, stored conversation entries and
 * usage records. The handler runs on the runner's threads: it records usage, merges statistics
 * and, at turn_complete, takes the turn's data out before posting a step to the loop. There the
 * plan code sees plan and text events first, what it leaves is forwarded, and a turn end is stored
 * by a pool job, announced and then finalized. The steps share the socket's window maps, which
 * hold the pending turns, the bridges and the mark of a turn already ended by an error.
 */
#include "backend/api/ws_turn_events.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <limits>

#include "backend/agents/agent_runner.h"
#include "backend/api/chat_ws_socket.h"
#include "backend/api/ws_plan.h"
#include "backend/api/ws_send_queue.h"
#include "backend/api/ws_stats_helpers.h"
#include "backend/db/usage_db.h"
#include "backend/project_config/project_config.h"
#include "backend/services/window_constants.h"
#include "backend/services/window_manager.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"

namespace quorvanel {

namespace {

using ojson = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> turn_events_log() {
  static auto logger = get_logger("chat.turn_events");
  return logger;
}

// Falls back to "" when the configuration cannot be read, so that this failure does not keep a
// turn from being stored. A module without a stage asks with nullopt.
std::string turn_events_stage_provider(const std::filesystem::path& dir, const std::string& module) {
  try {
    auto stage = chat_module_stage(module);
    return ProjectConfig(dir)
        .get_effective_provider_instance_id(stage ? std::optional<std::string>(std::string(*stage)) : std::nullopt)
        .value_or("");
  } catch (const std::exception& e) {
    turn_events_log()->debug("the stage provider of {} could not be read: {}", module, e.what());
    return {};
  }
}

// Puts window_id into data of any shape: an object gains the key (an existing one is overwritten),
// null becomes an object with just the key, and another value is wrapped, as 5 becomes {"value":
// 5, "window_id": "w1"}.
void turn_events_forward(ChatSocket& socket, const std::string& window_id, const RunnerEvent& event) {
  ojson data = event.data;
  if (data.is_object()) {
    data["window_id"] = window_id;
  } else if (!data.is_null()) {
    data = ojson{{"value", data}, {"window_id", window_id}};
  } else {
    data = ojson{{"window_id", window_id}};
  }
  socket.send(event.type, std::move(data));
}

// What the turn end needs, taken on the runner's thread.
struct TurnEndInput {
  std::string text;
  std::string session_id;
  ojson tool_calls = ojson::array();
  ojson snapshot;   // the statistics snapshot taken out for this turn
  ojson persisted;  // its stored form
  bool record_synthetic = false;
  bool plan_paused = false;  // the runner ended the turn to wait on the tool's own question
};

// Closes one turn: agent_end goes out first, then agent_start when a bridge continues the run; the
// queue is served only when no turn is left pending.
http::Task<void> turn_events_finalize(std::shared_ptr<ChatSocket> socket, std::string window_id, std::string reason) {
  // end_turn_with_error has already sent agent_end and served the queue. Taking the mark out skips
  // just this one finalize, and the next turn ends normally.
  if (socket->window_error_ended.erase(window_id) > 0) co_return;
  auto pending_it = socket->window_pending_turns.find(window_id);
  // A window without an entry counts as one pending turn, so its end leaves 0.
  int pending_before = pending_it == socket->window_pending_turns.end() ? 1 : pending_it->second;
  // operator[] creates a missing entry; the erase below removes it again when empty, and the
  // reference must not be used after that.
  auto& bridges = socket->window_interleaved_bridges[window_id];
  TurnFinalize decision = decide_turn_finalize(pending_before, static_cast<int>(bridges.size()));
  socket->window_pending_turns[window_id] = decision.pending_after;
  if (decision.send_agent_start && !bridges.empty()) bridges.erase(bridges.begin());
  if (decision.bridge_after == 0) bridges.clear();
  if (bridges.empty()) socket->window_interleaved_bridges.erase(window_id);
  ojson end{{"window_id", window_id}};
  if (!reason.empty()) end["reason"] = reason;
  socket->send("agent_end", std::move(end));
  if (decision.send_agent_start) socket->send("agent_start", {{"window_id", window_id}, {"interleaved", true}});
  if (decision.pending_after == 0) queue_dispatch_after_turn(*socket, window_id, reason);
}

http::Task<void> turn_events_turn_end(std::shared_ptr<ChatSocket> socket, std::string window_id,
                                      std::shared_ptr<TurnEndInput> in, std::shared_ptr<PlanTurnState> plan) {
  std::string reason;
  PlanTurnEnd plan_end;
  // A failure in here is logged and the finalize below still runs; otherwise the window would stay
  // pending and its queue would wait.
  try {
    socket->window_context_overflow_fallbacks.erase(window_id);
    // On failure the runner's text is kept, and its own pause flag decides whether the turn counts
    // as a question.
    try {
      plan_end = co_await plan_turn_end(socket, window_id, plan, in->text, in->plan_paused);
      in->text = plan_end.text;
    } catch (const std::exception& e) {
      turn_events_log()->warn("the plan part of a turn end in window {} failed: {}", window_id, e.what());
      plan_end = PlanTurnEnd{.had_question = in->plan_paused};
    }
    const std::filesystem::path dir = socket->project_dir();
    const std::string module = socket->module();
    const std::string project_id = socket->project_id();
    std::vector<std::string> related;
    // Moved out and erased, so the ids go with this turn only and the next one does not inherit
    // them.
    if (auto it = socket->window_last_related_issue_ids.find(window_id);
        it != socket->window_last_related_issue_ids.end()) {
      related = std::move(it->second);
      socket->window_last_related_issue_ids.erase(it);
    }
    bool empty_turn = _is_empty_cli_turn(in->text, in->tool_calls, plan_end.had_question, in->snapshot);
    std::string stored_text = in->text;
    // Session, message and statistics fallback are files and runner reads: one pool job.
    auto job = [dir, module, project_id, window_id, in, related, empty_turn]() -> ojson {
      WindowManager& wm = window_manager();
      if (!in->session_id.empty()) {
        std::string permission;
        if (auto runner = wm.get_runner_runtime(project_id, module, window_id)) permission = runner->_permission_mode();
        wm.save_runner_session(dir, module, window_id, in->session_id, turn_events_stage_provider(dir, module),
                               permission);
      }
      // The handler records usage events as they come; a snapshot that still bears the synthetic
      // mark is recorded here as one agent_stats event, from a copy without the mark.
      if (in->record_synthetic) {
        ojson stats = in->snapshot;
        stats.erase("_synthetic_from_usage");
        try {
          usage_db::record_event(project_id, ojson{{"type", "agent_stats"}, {"data", stats}});
        } catch (const std::exception& e) {
          turn_events_log()->debug("usage of a turn was not recorded: {}", e.what());
        }
      }
      ojson out{{"message", nullptr}};
      if (!empty_turn) {
        ojson message{{"role", "assistant"}, {"content", in->text}};
        if (!related.empty()) message["related_issue_ids"] = related;
        if (!in->tool_calls.empty()) message["toolCalls"] = in->tool_calls;
        if (!in->persisted.is_null()) message["stats"] = in->persisted;
        out["message"] = wm.save_conversation(dir, module, window_id, std::move(message));
        ojson stats = in->persisted;
        // A turn without statistics shows the client the runner's figures, or zeros when there is
        // no runner; the message saved above then has no stats.
        if (stats.is_null()) {
          auto runner = wm.get_runner(project_id, module, window_id);
          stats = ojson{{"tokensUsed", runner ? runner->tokens_used() : 0},
                        {"costUsd", runner ? (runner->last_turn_cost_usd() > 0 ? runner->last_turn_cost_usd()
                                                                                : runner->cost_usd())
                                           : 0.0},
                        {"sessionCostUsd", runner ? runner->cost_usd() : 0.0},
                        {"rawCliTotalCostUsd", runner && runner->last_raw_cli_total_cost_usd()
                                                   ? ojson(*runner->last_raw_cli_total_cost_usd())
                                                   : ojson(nullptr)},
                        {"costSource", runner ? runner->last_cost_source() : std::string()}};
        }
        out["stats"] = stats;
      }
      out["context_state"] =
          wm.get_context_state_snapshot(dir, module, window_id, turn_events_stage_provider(dir, module));
      return out;
    };
    // The loop serves other work during this wait, so the finalize looks up the pending count and
    // the bridges afresh.
    ojson stored = co_await http::run_blocking(job);
    if (empty_turn) {
      socket->send_error(window_id,
                         "CLI/上游本轮已完成但没有返回可展示内容，可点击继续重试；如反复出现，请检查自定义端点/额度或减少"
                         "输入上下文。",
                         {{"error_type", "empty_output"}, {"recoverable", true}});
    } else {
      const ojson& message = stored["message"];
      std::string content = stored_text;
      // Only the client gets this placeholder; the stored message keeps the blank text.
      if (trim(content).empty() && !plan_end.had_question) content = "（本轮没有可展示输出）";
      ojson data{{"id", message.value("id", "")},
                 {"role", "assistant"},
                 {"content", content},
                 {"window_id", window_id},
                 {"timestamp", message.value("timestamp", ojson(nullptr))},
                 {"stats", stored["stats"]}};
      if (!related.empty()) data["related_issue_ids"] = related;
      if (!in->tool_calls.empty()) data["toolCalls"] = in->tool_calls;
      socket->send("assistant_message", std::move(data));
    }
    socket->send("context_state_updated", {{"window_id", window_id}, {"context_state", stored["context_state"]}});
    co_await plan_announce_documents(socket, window_id, plan_end.documents, related);
  } catch (const std::exception& e) {
    turn_events_log()->warn("the end of a turn in window {} failed: {}", window_id, e.what());
  }
  // A question wins over missing text, so a paused turn without text ends as "plan_pause".
  if (plan_end.had_question) reason = "plan_pause";
  else if (trim(in->text).empty()) reason = "empty_output";
  try {
    co_await turn_events_finalize(socket, window_id, reason);
  } catch (const std::exception& e) {
    turn_events_log()->warn("finishing a turn in window {} failed: {}", window_id, e.what());
  }
}

// The loop's part of one event.
http::Task<void> turn_events_step(std::shared_ptr<ChatSocket> socket, std::string window_id, RunnerEvent event,
                                  std::shared_ptr<TurnEndInput> turn_end, std::shared_ptr<PlanTurnState> plan) {
  if (event.type == "turn_complete") {
    if (turn_end) co_await turn_events_turn_end(socket, window_id, turn_end, plan);
    co_return;
  }
  if (is_plan_event_type(event.type) || event.type == "agent_text") {
    // The plan code may consume the event (nullopt) or hand one back. As event was moved from, it
    // must be refilled before the forward below.
    std::optional<RunnerEvent> rest = co_await plan_handle_event(socket, window_id, plan, std::move(event));
    if (!rest) co_return;
    event = std::move(*rest);
  }
  turn_events_forward(*socket, window_id, event);
  // Comes after the forward, so the client gets the error before the agent_end it causes.
  if (event.type == "error") end_turn_with_error(*socket, window_id);
}

// One handler per socket and window; runners call it on their threads.
class WindowEventHandler {
 public:
  WindowEventHandler(std::shared_ptr<ChatSocket> socket, std::string window_id, ojson stats)
      : socket_(std::move(socket)), window_id_(std::move(window_id)), snapshot_(std::move(stats)) {}

  void operator()(const RunnerEvent& event) {
    const std::string& type = event.type;
    if (type == "agent_usage" || type == "agent_stats" || type == "tool_call") {
      try {
        usage_db::record_event(socket_->project_id(), event.to_json());
      } catch (const std::exception& e) {
        turn_events_log()->debug("a {} event was not recorded: {}", type, e.what());
      }
    }
    std::shared_ptr<TurnEndInput> turn_end;
    if (type == "agent_usage" || type == "agent_stats") {
      // Merging reads and replaces the snapshot, so both happen under one lock. A null result
      // falls back to the event's own data for agent_stats and leaves the snapshot as it was for
      // agent_usage.
      std::lock_guard lock(stats_mu_);
      ojson merged = type == "agent_usage" ? _merge_agent_usage_stats(snapshot_, event.data)
                                           : _merge_agent_stats_snapshot(snapshot_, event.data);
      if (type == "agent_stats" && merged.is_null()) merged = event.data;
      if (!merged.is_null()) snapshot_ = std::move(merged);
    } else if (type == "turn_complete") {
      turn_end = std::make_shared<TurnEndInput>();
      const ojson& data = event.data;
      if (data.is_object()) {
        if (auto it = data.find("text"); it != data.end() && it->is_string()) turn_end->text = *it;
        if (auto it = data.find("session_id"); it != data.end() && it->is_string()) turn_end->session_id = *it;
        if (auto it = data.find("tool_calls"); it != data.end() && it->is_array()) turn_end->tool_calls = *it;
        // Compared as JSON, so a plan_pause that is not a boolean counts as false; value() with a
        // bool default would throw on it.
        turn_end->plan_paused = data.value("plan_pause", ojson(false)) == ojson(true);
      }
      {
        std::lock_guard lock(stats_mu_);
        // Taken out here and not in the posted step, which may run after the next turn's
        // statistics have begun to arrive. The null left behind lets that turn start afresh.
        turn_end->snapshot = std::exchange(snapshot_, ojson(nullptr));
      }
      // The object test comes first because value() throws on null.
      turn_end->record_synthetic = turn_end->snapshot.is_object() &&
                                   turn_end->snapshot.value("_synthetic_from_usage", false) &&
                                   _stats_has_billable_usage(turn_end->snapshot);
      turn_end->persisted = _persist_agent_stats(turn_end->snapshot);
    }
    if (type != "turn_complete" && type != "error" && type != "process_exited") note_activity(type == "agent_stats");
    // The queued step holds the socket weakly, so waiting in the queue does not prolong the
    // socket's life; the plan state is shared and may outlive the handler.
    std::weak_ptr<ChatSocket> weak = socket_;
    std::string window_id = window_id_;
    socket_->post_runner_event(window_id_, event,
                               [weak, window_id, turn_end, plan = plan_](RunnerEvent e) -> http::Task<void> {
                                 auto socket = weak.lock();
                                 if (!socket) return http::Task<void>();
                                 return turn_events_step(std::move(socket), window_id, std::move(e), turn_end, plan);
                               });
  }

 private:
  // Renews the window's idle timer; a stream of output renews it at most once a second (the
  // time-out is counted in minutes, and each renewal wakes the manager's timer thread).
  void note_activity(bool always) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
    // With the last renewal at 5000 ms, an event at 5800 is skipped and one at 6000 renews.
    if (!always && now - last_activity_ms_.load() < 1000) return;
    last_activity_ms_ = now;
    window_manager().note_window_activity(socket_->project_id(), socket_->module(), window_id_);
  }

  std::shared_ptr<ChatSocket> socket_;
  std::string window_id_;
  // Half the minimum is old enough for the first event to renew, and now minus it still fits in
  // int64_t; with the full minimum the subtraction would overflow.
  std::atomic<int64_t> last_activity_ms_{std::numeric_limits<int64_t>::min() / 2};
  std::mutex stats_mu_;
  ojson snapshot_;  // the turn's statistics, guarded by stats_mu_
  // The plan markers of the handler's turns; used only by its steps on the loop.
  std::shared_ptr<PlanTurnState> plan_ = std::make_shared<PlanTurnState>();
};

}  // namespace

// Pending 3 with 2 bridges gives {2, 1, true}. Pending 2 without a bridge gives {0, 0, false}:
// with nothing to continue the run, the remaining count is dropped too.
TurnFinalize decide_turn_finalize(int pending_before, int bridge_before) {
  int after = std::max(0, pending_before - 1);
  if (after > 0 && bridge_before > 0) return {after, bridge_before - 1, true};
  return {0, 0, false};
}

// The handler holds a mutex and cannot be copied; through the shared pointer, copies of the
// callback work on one snapshot and one plan state. The given stats are the snapshot the first
// turn starts from.
RunnerEventCallback make_on_event(const std::shared_ptr<ChatSocket>& socket, const std::string& window_id,
                                  ojson stats) {
  auto handler = std::make_shared<WindowEventHandler>(socket, window_id, std::move(stats));
  return [handler](const RunnerEvent& event) { (*handler)(event); };
}

void end_turn_with_error(ChatSocket& socket, const std::string& window_id) {
  socket.window_context_overflow_fallbacks.erase(window_id);
  // Without a pending turn no mark may be set, as it would swallow the end of the next turn.
  if (socket.pending(window_id) <= 0) return;
  socket.window_pending_turns[window_id] = 0;
  socket.window_interleaved_bridges.erase(window_id);
  // A turn_complete may still follow the error; the mark makes its finalize return early, so the
  // client does not get a second agent_end for the turn.
  socket.window_error_ended.insert(window_id);
  socket.send("agent_end", {{"window_id", window_id}, {"reason", "error"}});
  queue_dispatch_after_turn(socket, window_id, "error");
}

}  // namespace quorvanel
