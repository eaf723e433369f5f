#include "backend/chat/gateway/ws_turn_events.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "backend/agents/agent_runner.h"
#include "backend/agents/context_error_utils.h"
#include "backend/chat/gateway/chat_ws_socket.h"
#include "backend/chat/gateway/chat_ws_turns.h"
#include "backend/chat/gateway/ws_context_audit.h"
#include "backend/chat/gateway/ws_message_prep.h"
#include "backend/chat/gateway/ws_plan.h"
#include "backend/chat/gateway/ws_send_queue.h"
#include "backend/chat/gateway/ws_stats_helpers.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/foundation/orchestrator/orchestrator.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/memory/memory_service.h"
#include "backend/chat/window_constants.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> turn_events_log() {
  static auto logger = get_logger("chat.turn_events");
  return logger;
}

std::optional<int64_t> turn_events_index(const ojson& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number()) return static_cast<int64_t>(value.get<double>());
  return std::nullopt;
}

bool turn_events_is_summary_mode(const std::string& mode) {
  return mode == "compact_resume" || mode == "visible_history_resume" || mode == "fresh_start";
}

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

// ---- Issue-chat completion ----

// Hands the issue changes of a chat turn to the project's development listeners.
void turn_events_emit_issue_updates(const std::string& project_id, const ojson& updates) {
  for (const auto& update : updates) {
    try {
      orchestrator()._emit(project_id, ojson{{"type", "issue_update"}, {"data", update}});
    } catch (const std::exception& e) {
      turn_events_log()->warn("an issue update of project {} was not handed on: {}", project_id, e.what());
    }
  }
}

// ---- Turn memory extraction ----

http::Task<void> _run_turn_memory_extraction(std::shared_ptr<ChatSocket> socket, std::string window_id,
                                             std::string user_message, std::string answer) {
  try {
    const fs::path dir = socket->project_dir();
    const std::string module = socket->module();
    auto job = [&] {
      std::string provider = chat_stage_provider(dir, module);
      return memory_service::extract_from_turn(dir, user_message, answer,
                                               provider.empty() ? std::nullopt : std::optional<std::string>(provider));
    };
    ojson result = co_await http::run_blocking(job);
    if (!result.is_object()) co_return;
    ojson data{{"window_id", window_id},
               {"signal_type", "turn_extraction"},
               {"risk_level", "low"},
               {"entry", result.value("entry", ojson(nullptr))}};
    if (result.value("written", false)) {
      socket->send("memory_captured", data);
    } else if (result.value("needs_confirmation", false)) {
      data["risk_level"] = "high";
      socket->send("memory_pending_confirmation", data);
    }
  } catch (const std::exception& e) {
    turn_events_log()->debug("the memory extraction of a turn in window {} failed: {}", window_id, e.what());
  }
}

// ---- The end of a turn ----

http::Task<void> turn_events_finalize(std::shared_ptr<ChatSocket> socket, std::string window_id, std::string reason) {
  if (socket->window_error_ended.erase(window_id) > 0) co_return;
  auto pending_it = socket->window_pending_turns.find(window_id);
  int pending_before = pending_it == socket->window_pending_turns.end() ? 1 : pending_it->second;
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

// The documents a product turn added (and the prototype reference it exported), each sent
// as `file_generated`; the window's snapshot is used up.
http::Task<ojson> turn_events_generated_documents(std::shared_ptr<ChatSocket> socket, std::string window_id) {
  ojson generated = ojson::array();
  auto snap_it = socket->window_files_snapshot.find(window_id);
  if (snap_it == socket->window_files_snapshot.end()) co_return generated;
  DocsSnapshot before = std::move(snap_it->second);
  socket->window_files_snapshot.erase(snap_it);
  const fs::path dir = socket->project_dir();
  auto scan = [&]() -> std::pair<ojson, std::set<std::string>> {
    DocsSnapshot now = take_docs_snapshot(dir);
    std::set<std::string> changed;
    ojson infos = ojson::array();
    for (const auto& rel : now.files) {
      if (before.files.count(rel)) continue;
      changed.insert(rel);
      infos.push_back(_file_info_from_project_path(dir, "docs/" + rel));
    }
    std::error_code ec;
    if (fs::exists(dir / "docs" / "prototypes" / "index.html", ec) &&
        now.prototype_mtime - before.prototype_mtime > 0.0001)
      changed.insert("prototypes/index.html");
    return {std::move(infos), std::move(changed)};
  };
  auto [infos, changed] = co_await http::run_blocking(scan);
  for (auto& info : infos) {
    info["window_id"] = window_id;
    socket->send("file_generated", info);
    info.erase("window_id");
    generated.push_back(std::move(info));
  }
  try {
    const std::string project_id = socket->project_id();
    auto export_job = [&] { return _auto_export_prototype_reference(project_id, dir, changed); };
    ojson exported = co_await http::run_blocking(export_job);
    for (auto& info : exported) {
      info["window_id"] = window_id;
      socket->send("file_generated", info);
      info.erase("window_id");
      generated.push_back(std::move(info));
    }
  } catch (const std::exception& e) {
    turn_events_log()->warn("the prototype reference of window {} was not exported: {}", window_id, e.what());
    socket->send_error(window_id, std::string("原型 reference 自动导出失败：") + e.what());
  }
  co_return generated;
}

http::Task<void> turn_events_turn_end(std::shared_ptr<ChatSocket> socket, std::string window_id,
                                      std::shared_ptr<TurnEndInput> in, std::shared_ptr<PlanTurnState> plan) {
  PlanTurnEnd plan_end;
  try {
    socket->window_context_overflow_fallbacks.erase(window_id);
    try {
      plan_end = co_await plan_turn_end(socket, window_id, plan, in->text, in->plan_paused);
      in->text = plan_end.text;
    } catch (const std::exception& e) {
      turn_events_log()->warn("the plan part of a turn end in window {} failed: {}", window_id, e.what());
      plan_end = PlanTurnEnd{.had_question = in->plan_paused};
    }
    const fs::path dir = socket->project_dir();
    const std::string module = socket->module();
    const std::string project_id = socket->project_id();
    WindowManager& wm = window_manager();

    // The session the window's next runner resumes, and the statistics a plan pause leaves
    // without the tool's own figures.
    auto session_job = [&] {
      if (!in->session_id.empty()) {
        std::string permission;
        if (auto runner = wm.get_runner_runtime(project_id, module, window_id)) permission = runner->_permission_mode();
        wm.save_runner_session(dir, module, window_id, in->session_id, chat_stage_provider(dir, module),
                               permission);
      }
      if (in->record_synthetic) {
        ojson stats = in->snapshot;
        stats.erase("_synthetic_from_usage");
        try {
          usage_db::record_event(project_id, ojson{{"type", "agent_stats"}, {"data", stats}});
        } catch (const std::exception& e) {
          turn_events_log()->debug("usage of a turn was not recorded: {}", e.what());
        }
      }
    };
    co_await http::run_blocking(session_job);

    ojson generated = ojson::array();
    if (module == "product") generated = co_await turn_events_generated_documents(socket, window_id);

    if (generated.empty() && _is_empty_cli_turn(in->text, in->tool_calls, plan_end.had_question, in->snapshot)) {
      socket->send_error(window_id, std::string(kEmptyCliTurnMessage),
                         {{"error_type", "empty_output"}, {"recoverable", true}});
    } else {
      std::vector<std::string> related;
      if (auto it = socket->window_last_related_issue_ids.find(window_id);
          it != socket->window_last_related_issue_ids.end()) {
        related = std::move(it->second);
        socket->window_last_related_issue_ids.erase(it);
      }
      auto store_job = [&]() -> std::pair<ojson, ojson> {
        ojson message{{"role", "assistant"}, {"content", in->text}};
        if (!related.empty()) message["related_issue_ids"] = related;
        if (!generated.empty()) message["generated_files"] = generated;
        if (!in->tool_calls.empty()) message["toolCalls"] = in->tool_calls;
        if (!in->persisted.is_null()) message["stats"] = in->persisted;
        ojson stored = wm.save_conversation(dir, module, window_id, std::move(message));
        ojson stats = in->persisted;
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
        return {std::move(stored), std::move(stats)};
      };
      auto [stored, stats] = co_await http::run_blocking(store_job);

      if (module == "issue_chat" && !related.empty()) {
        try {
          auto complete_job = [&] {
            ojson updates = _complete_issue_chat_operations(dir, window_id, related, false);
            turn_events_emit_issue_updates(project_id, updates);
            return updates;
          };
          ojson updates = co_await http::run_blocking(complete_job);
          for (const auto& update : updates) socket->send("issue_update", update);
        } catch (const std::exception& e) {
          turn_events_log()->warn("the issue-chat states of window {} were not finished: {}", window_id, e.what());
        }
      }

      std::string content = in->text;
      if (trim(content).empty() && !plan_end.had_question) content = "（本轮没有可展示输出）";
      ojson data{{"id", stored.value("id", "")},
                 {"role", "assistant"},
                 {"content", content},
                 {"window_id", window_id},
                 {"timestamp", stored.value("timestamp", ojson(nullptr))},
                 {"stats", stats}};
      if (!related.empty()) data["related_issue_ids"] = related;
      if (!in->tool_calls.empty()) data["toolCalls"] = in->tool_calls;
      if (!generated.empty()) data["generated_files"] = generated;
      socket->send("assistant_message", std::move(data));

      auto state_job = [&] {
        return wm.get_context_state_snapshot(dir, module, window_id, chat_stage_provider(dir, module));
      };
      ojson context_state = co_await http::run_blocking(state_job);
      socket->send("context_state_updated", {{"window_id", window_id}, {"context_state", context_state}});

      co_await plan_announce_documents(socket, window_id, plan_end.documents, related);

      if (!socket->window_mem_signal_hit.count(window_id) && !in->text.empty()) {
        if (auto it = socket->window_last_user_message.find(window_id); it != socket->window_last_user_message.end())
          http::spawn(_run_turn_memory_extraction(socket, window_id, it->second, in->text));
      }
    }
  } catch (const std::exception& e) {
    turn_events_log()->warn("the end of a turn in window {} failed: {}", window_id, e.what());
  }
  std::string reason = plan_end.had_question ? "plan_pause" : trim(in->text).empty() ? "empty_output" : "";
  try {
    co_await turn_events_finalize(socket, window_id, reason);
  } catch (const std::exception& e) {
    turn_events_log()->warn("finishing a turn in window {} failed: {}", window_id, e.what());
  }
}

// ---- The summary continuation of an overflowing session ----

// The window's runner no longer fits its native session into the model's window: the session
// is dropped, a runner started on a summary of the conversation, and the turn's message sent
// to it again. The turn stays open.
http::Task<void> turn_events_overflow_restart(std::shared_ptr<ChatSocket> socket, std::string window_id,
                                              std::string error_text) {
  auto found = socket->window_context_overflow_fallbacks.find(window_id);
  if (found == socket->window_context_overflow_fallbacks.end()) co_return;
  const ojson record = found->second;
  const fs::path dir = socket->project_dir();
  const std::string module = socket->module();
  const std::string project_id = socket->project_id();
  WindowManager& wm = window_manager();
  try {
    auto provider_job = [&] {
      std::string provider = chat_frame_field(record, "provider_instance_id");
      if (provider.empty()) provider = wm.get_window_provider_instance_id(dir, module, window_id).value_or("");
      if (provider.empty()) provider = chat_stage_provider(dir, module);
      return provider;
    };
    const std::string provider = co_await http::run_blocking(provider_job);
    socket->send("system_message", {{"window_id", window_id},
                                    {"subtype", "status"},
                                    {"status", "摘要继续"},
                                    {"message", "旧 CLI 会话上下文超过模型窗口，已自动切换为摘要继续。"},
                                    {"reason", "context_overflow"},
                                    {"detail", std::string(utf8_prefix(error_text, 500))}});
    ojson context_state;
    {
      std::shared_ptr<http::LoopMutex> lock = socket->window_lock(window_id);
      auto held = co_await lock->lock();
      RunnerEventCallback handler = make_on_event(socket, window_id);
      struct Restarted {
        std::shared_ptr<AgentRunner> runner;
        ojson audit;
      };
      auto restart_job = [&]() -> Restarted {
        const std::optional<int64_t> index = turn_events_index(record.value("message_index_before_send", ojson()));
        try {
          wm.deactivate_window(project_id, module, window_id, "inactive", index);
        } catch (const std::exception& e) {
          turn_events_log()->warn("the overflowing runner of window {} did not stop cleanly: {}", window_id, e.what());
        }
        // The overflowing native session must never be resumed again.
        wm.clear_window_session(dir, module, window_id, provider);
        const bool wants_plan = record.value("wants_plan", false);
        std::string system_prompt = socket->endpoint().system_prompt(dir, wants_plan);
        const std::string system_memory = chat_frame_field(record, "system_memory_text");
        if (!system_memory.empty()) system_prompt = system_memory + "\n\n" + system_prompt;
        const std::string checkpoint_id = chat_frame_field(record, "resume_checkpoint_id");
        const std::string action = checkpoint_id.empty() ? "continue_current" : "compact_from_checkpoint";
        WindowActivation a;
        a.project_dir = dir;
        a.project_id = project_id;
        a.module = module;
        a.window_id = window_id;
        a.system_prompt = system_prompt;
        a.on_event = handler;
        a.should_stop = [] { return false; };
        std::vector<std::string> tools;
        for (const auto& t : record.value("allowed_tools", ojson::array()))
          if (t.is_string()) tools.push_back(t.get<std::string>());
        a.allowed_tools = tools;
        if (std::string permission = chat_frame_field(record, "permission_mode"); !permission.empty())
          a.permission_mode = permission;
        if (!provider.empty()) a.provider_instance_id = provider;
        a.resume_mode = "compact_resume";
        a.context_action = action;
        if (!checkpoint_id.empty()) a.resume_checkpoint_id = checkpoint_id;
        a.resume_up_to_index = index;
        a.anchor_label = chat_frame_field(record, "context_anchor_label");
        a.anchor_detail = chat_frame_field(record, "context_anchor_detail");
        Restarted out;
        // A Codex or Gemini runner has no process between turns: the runner the activation
        // answers is the live one.
        out.runner = wm.activate_window(a);
        if (!out.runner) throw std::runtime_error("摘要继续 runner 启动失败");
        const ojson message = record.value("message", ojson());
        if (message.is_null() || (message.is_string() && message.get<std::string>().empty()) ||
            (message.is_array() && message.empty()))
          throw std::runtime_error("摘要继续缺少待重发消息");
        std::optional<ojson> checkpoint;
        if (!checkpoint_id.empty()) checkpoint = wm.get_context_checkpoint(dir, module, window_id, checkpoint_id, provider);
        ChatContextAuditInput audit;
        audit.effective_resume_mode = "compact_resume";
        audit.context_action = action;
        if (checkpoint) audit.selected_checkpoint = *checkpoint;
        audit.compact_context = checkpoint ? chat_frame_field(*checkpoint, "capsule")
                                           : wm.build_context_capsule(dir, module, window_id, 12, 10000, index);
        audit.memory_context = record.value("memory_context", ojson(nullptr));
        audit.memory_hidden_text = chat_frame_field(record, "memory_hidden_text");
        audit.attachments = record.value("attachments", ojson(nullptr));
        audit.mentions = record.value("mentions", ojson(nullptr));
        audit.related_issue_ids = record.value("related_issue_ids", ojson(nullptr));
        audit.image_count = turn_events_index(record.value("image_count", ojson())).value_or(0);
        out.audit = build_chat_context_audit(audit);
        return out;
      };
      Restarted restarted = co_await http::run_blocking(restart_job);
      ojson injection = restarted.audit.is_object() ? restarted.audit : ojson::object();
      injection["window_id"] = window_id;
      injection["module"] = module;
      injection["recovered_from_context_overflow"] = true;
      std::string original = chat_frame_field(record, "original_resume_mode");
      injection["downgraded_from"] = original.empty() ? "normal" : original;
      socket->send("context_injection", std::move(injection));
      if (auto it = socket->window_context_overflow_fallbacks.find(window_id);
          it != socket->window_context_overflow_fallbacks.end())
        it->second["fallback_message_sent"] = true;
      auto send_job = [&] {
        restarted.runner->set_next_turn_image_count(
            turn_events_index(record.value("image_count", ojson())).value_or(0));
        restarted.runner->send_message_nowait(record.value("message", ojson()));
        return wm.get_context_state_snapshot(dir, module, window_id, chat_stage_provider(dir, module));
      };
      context_state = co_await http::run_blocking(send_job);
    }
    socket->send("context_state_updated", {{"window_id", window_id}, {"context_state", context_state}});
  } catch (const std::exception& e) {
    turn_events_log()->warn("the summary continuation of window {} failed: {}", window_id, e.what());
    socket->window_context_overflow_fallbacks.erase(window_id);
    socket->window_pending_turns[window_id] = 0;
    socket->window_interleaved_bridges.erase(window_id);
    socket->window_error_ended.insert(window_id);
    socket->send_error(window_id, std::string("旧会话上下文已超出模型窗口，自动摘要继续也失败：") + e.what(),
                       {{"error_type", "context_overflow"}, {"recoverable", true}});
    socket->send("agent_end", {{"window_id", window_id}, {"reason", "context_overflow"}});
    queue_dispatch_after_turn(*socket, window_id, "context_overflow");
  }
}

// Whether an error is taken over by the summary continuation (restart scheduled, or one
// already under way and its message not yet sent again): it is then not forwarded.
bool turn_events_overflow_takes_over(const std::shared_ptr<ChatSocket>& socket, const std::string& window_id,
                                     const RunnerErrorInfo& error) {
  if (error.type != CONTEXT_OVERFLOW_ERROR_TYPE) return false;
  auto it = socket->window_context_overflow_fallbacks.find(window_id);
  if (it == socket->window_context_overflow_fallbacks.end()) return false;
  ojson& record = it->second;
  const bool started = record.value("fallback_started", false);
  const bool sent = record.value("fallback_message_sent", false);
  if (!started && !turn_events_is_summary_mode(chat_frame_field(record, "original_resume_mode"))) {
    record["fallback_started"] = true;
    record["fallback_message_sent"] = false;
    http::spawn(turn_events_overflow_restart(socket, window_id, error.text));
    return true;
  }
  return started && !sent;
}

// The loop's part of one event.
http::Task<void> turn_events_step(std::shared_ptr<ChatSocket> socket, std::string window_id, RunnerEvent event,
                                  std::shared_ptr<TurnEndInput> turn_end, std::shared_ptr<PlanTurnState> plan) {
  if (event.type == "turn_complete") {
    if (turn_end) co_await turn_events_turn_end(socket, window_id, turn_end, plan);
    co_return;
  }
  if (is_plan_event_type(event.type) || event.type == "agent_text") {
    std::optional<RunnerEvent> rest = co_await plan_handle_event(socket, window_id, plan, std::move(event));
    if (!rest) co_return;
    event = std::move(*rest);
  }
  if (event.type == "error") {
    RunnerErrorInfo error = read_runner_error(event);
    // A failed attempt that the runner retries: its `api_retry` (or `provider_fallback`)
    // follows and tells the client; the turn goes on.
    if (error.will_retry) co_return;
    // The closing error of a turn whose run's last error already ended it: the client has seen
    // that one.
    if (error.terminal && socket->window_error_ended.contains(window_id)) co_return;
    if (turn_events_overflow_takes_over(socket, window_id, error)) co_return;
  }
  turn_events_forward(*socket, window_id, event);
  if (event.type == "error") end_turn_with_error(*socket, window_id);
}

bool turn_events_notes_activity(const std::string& type) {
  static const std::set<std::string> types = {"agent_text",  "tool_call",  "tool_result", "turn_start",
                                              "agent_usage", "system_message", "plan_start", "plan_step",
                                              "plan_question", "plan_document", "plan_end"};
  return types.count(type) > 0;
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
        turn_end->plan_paused = data.value("plan_pause", ojson(false)) == ojson(true);
      }
      {
        std::lock_guard lock(stats_mu_);
        turn_end->snapshot = std::exchange(snapshot_, ojson(nullptr));
      }
      turn_end->record_synthetic = turn_end->snapshot.is_object() &&
                                   turn_end->snapshot.value("_synthetic_from_usage", false) &&
                                   _stats_has_billable_usage(turn_end->snapshot);
      turn_end->persisted = _persist_agent_stats(turn_end->snapshot);
    }
    if (type == "agent_stats") note_activity(true);
    else if (turn_events_notes_activity(type)) note_activity(false);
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
    if (!always && now - last_activity_ms_.load() < 1000) return;
    last_activity_ms_ = now;
    window_manager().note_window_activity(socket_->project_id(), socket_->module(), window_id_);
  }

  std::shared_ptr<ChatSocket> socket_;
  std::string window_id_;
  std::atomic<int64_t> last_activity_ms_{std::numeric_limits<int64_t>::min() / 2};
  std::mutex stats_mu_;
  ojson snapshot_;  // the turn's statistics, guarded by stats_mu_
  // The plan markers of the handler's turns; used only by its steps on the loop.
  std::shared_ptr<PlanTurnState> plan_ = std::make_shared<PlanTurnState>();
};

}  // namespace

TurnFinalize decide_turn_finalize(int pending_before, int bridge_before) {
  int after = std::max(0, pending_before - 1);
  if (after > 0 && bridge_before > 0) return {after, bridge_before - 1, true};
  return {0, 0, false};
}

RunnerErrorInfo read_runner_error(const RunnerEvent& event) {
  RunnerErrorInfo info;
  const ojson& data = event.data;
  if (data.is_object()) {
    info.type = chat_frame_field(data, "error_type");
    if (info.type.empty()) info.type = chat_frame_field(data, "type");
    for (const char* key : {"message", "detail", "value"}) {
      info.text = chat_frame_field(data, key);
      if (!info.text.empty()) break;
    }
    auto retry = data.find("will_retry");
    info.will_retry = retry != data.end() && retry->is_boolean() && retry->get<bool>();
    auto terminal = data.find("terminal");
    info.terminal = terminal != data.end() && terminal->is_boolean() && terminal->get<bool>();
  } else {
    info.text = chat_frame_text(data);
  }
  if (info.type.empty() && is_context_overflow_error(info.text)) info.type = CONTEXT_OVERFLOW_ERROR_TYPE;
  return info;
}

RunnerEventCallback make_on_event(const std::shared_ptr<ChatSocket>& socket, const std::string& window_id,
                                  ojson stats) {
  auto handler = std::make_shared<WindowEventHandler>(socket, window_id, std::move(stats));
  return [handler](const RunnerEvent& event) { (*handler)(event); };
}

void end_turn_with_error(ChatSocket& socket, const std::string& window_id) {
  socket.window_context_overflow_fallbacks.erase(window_id);
  if (socket.pending(window_id) <= 0) return;
  socket.window_pending_turns[window_id] = 0;
  socket.window_interleaved_bridges.erase(window_id);
  socket.window_error_ended.insert(window_id);
  socket.send("agent_end", {{"window_id", window_id}, {"reason", "error"}});
  queue_dispatch_after_turn(socket, window_id, "error");
}

ojson _complete_issue_chat_operations(const fs::path& project_dir, const std::string& window_id,
                                      const std::vector<std::string>& related_issue_ids, bool include_execution) {
  ojson updates = ojson::array();
  if (related_issue_ids.empty()) return updates;
  const std::set<std::string> related(related_issue_ids.begin(), related_issue_ids.end());
  for (const auto& issue : list_issues(project_dir)) {
    if (!issue.is_object() || chat_frame_field(issue, "active_chat_window_id") != window_id) continue;
    const std::string id = chat_frame_field(issue, "id");
    if (!related.count(id)) continue;
    const std::string status = chat_frame_field(issue, "status");
    std::string next;
    if (status == "analyzing") next = "analyzed";
    else if (status == "planning") next = "plan_ready";
    else if (status == "executing" && include_execution && chat_frame_field(issue, "active_chat_action") == "execute")
      next = "awaiting_verification";
    if (next.empty()) continue;
    try {
      auto updated = update_issue(project_dir, id,
                                  {{"status", next},
                                   {"active_chat_window_id", nullptr},
                                   {"active_chat_action", nullptr},
                                   {"active_message_id", nullptr},
                                   {"previous_status", nullptr}});
      if (!updated) continue;
      updates.push_back({{"issue_id", id},
                         {"status", next},
                         {"title", updated->value("title", ojson(""))},
                         {"window_id", window_id},
                         {"source", "issue_chat"}});
    } catch (const std::exception& e) {
      turn_events_log()->warn("issue {} was not moved on from {}: {}", id, status, e.what());
    }
  }
  return updates;
}

}  // namespace quorvanel
