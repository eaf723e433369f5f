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
#include "backend/chat/gateway/ws_context_audit.h"
#include "backend/chat/gateway/ws_message_prep.h"
#include "backend/chat/gateway/ws_plan.h"
#include "backend/chat/gateway/ws_send_queue.h"
#include "backend/chat/gateway/ws_stats_helpers.h"
#include "backend/foundation/stores/usage_db.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/memory/extraction_queue.h"
#include "backend/memory/memory_service.h"
#include "backend/chat/window_constants.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

const NamedLogger turn_events_log{"chat.turn_events"};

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

// On the memory extraction queue (its own workers, one extraction of a window at a time, a
// full queue drops the turn with a log), so a burst of finished turns never takes the shared
// worker pool; the answer goes back to the window on the loop.
void _run_turn_memory_extraction(std::shared_ptr<ChatSocket> socket, std::string window_id, std::string user_message,
                                 std::string answer) {
  const fs::path dir = socket->project_dir();
  const std::string module = socket->module();
  const std::string key = "turn:" + dir.string() + ":" + module + ":" + window_id;
  auto job = [socket = std::move(socket), window_id, user_message = std::move(user_message),
              answer = std::move(answer), dir, module]() mutable {
    ojson result;
    try {
      std::string provider = chat_stage_provider(dir, module);
      result = memory_service::extract_from_turn(dir, user_message, answer,
                                                 provider.empty() ? std::nullopt : std::optional<std::string>(provider));
    } catch (const std::exception& e) {
      turn_events_log()->debug("the memory extraction of a turn in window {} failed: {}", window_id, e.what());
      return;
    }
    if (!result.is_object()) return;
    const bool written = result.value("written", false);
    if (!written && !result.value("needs_confirmation", false)) return;
    ojson data{{"window_id", window_id},
               {"signal_type", "turn_extraction"},
               {"risk_level", written ? "low" : "high"},
               {"entry", result.value("entry", ojson(nullptr))}};
    http::post_to_loop([socket = std::move(socket), written, data = std::move(data)] {
      socket->send(written ? "memory_captured" : "memory_pending_confirmation", data);
    });
  };
  memory_extraction::extraction_queue().submit(key, std::move(job));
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

// What the loop's end of one turn carries from step to step.
struct TurnEndRun {
  std::shared_ptr<ChatSocket> socket;
  std::string window_id;
  fs::path dir;
  std::string module;
  std::string project_id;
  std::shared_ptr<TurnEndInput> in;
  PlanTurnEnd plan;
  ojson generated = ojson::array();  // the documents a product turn added
  std::vector<std::string> related;  // the issue ids of the window's last user message
};

// The plan part of the turn end (ws_plan.h): the answer's text from here on is its text. When
// it fails, the text stays the runner's and only a pause of the tool counts as a question.
http::Task<void> turn_end_plan_part(TurnEndRun& run, std::shared_ptr<PlanTurnState> plan) {
  try {
    run.plan = co_await plan_turn_end(run.socket, run.window_id, plan, run.in->text, run.in->plan_paused);
    run.in->text = run.plan.text;
  } catch (const std::exception& e) {
    turn_events_log()->warn("the plan part of a turn end in window {} failed: {}", run.window_id, e.what());
    run.plan = PlanTurnEnd{.had_question = run.in->plan_paused};
  }
}

// The session the window's next runner resumes, and the statistics a plan pause leaves
// without the tool's own figures.
http::Task<void> turn_end_save_session(TurnEndRun& run) {
  auto session_job = [&] {
    const TurnEndInput& in = *run.in;
    WindowManager& wm = window_manager();
    if (!in.session_id.empty()) {
      std::string permission;
      if (auto runner = wm.runners().get_runner_runtime(run.project_id, run.module, run.window_id))
        permission = runner->_permission_mode();
      wm.sessions().save_runner_session(run.dir, run.module, run.window_id, in.session_id,
                             chat_stage_provider(run.dir, run.module), permission);
    }
    if (in.record_synthetic) {
      ojson stats = in.snapshot;
      stats.erase("_synthetic_from_usage");
      try {
        usage_db::record_event(run.project_id, ojson{{"type", "agent_stats"}, {"data", stats}});
      } catch (const std::exception& e) {
        turn_events_log()->debug("usage of a turn was not recorded: {}", e.what());
      }
    }
  };
  co_await http::run_blocking(session_job);
}

// The statistics of a turn that stored none, from the window's live runner (zeros without one).
ojson turn_end_runner_stats(const std::shared_ptr<AgentRunner>& runner) {
  return ojson{{"tokensUsed", runner ? runner->tokens_used() : 0},
               {"costUsd", runner ? (runner->last_turn_cost_usd() > 0 ? runner->last_turn_cost_usd()
                                                                       : runner->cost_usd())
                                  : 0.0},
               {"sessionCostUsd", runner ? runner->cost_usd() : 0.0},
               {"rawCliTotalCostUsd", runner && runner->last_raw_cli_total_cost_usd()
                                          ? ojson(*runner->last_raw_cli_total_cost_usd())
                                          : ojson(nullptr)},
               {"costSource", runner ? runner->last_cost_source() : std::string()}};
}

// The related issue ids remembered from the window's last user message, used up here.
std::vector<std::string> turn_end_take_related(ChatSocket& socket, const std::string& window_id) {
  std::vector<std::string> related;
  if (auto it = socket.window_last_related_issue_ids.find(window_id);
      it != socket.window_last_related_issue_ids.end()) {
    related = std::move(it->second);
    socket.window_last_related_issue_ids.erase(it);
  }
  return related;
}

// The assistant message stored with its related ids, documents, tool calls and statistics.
// Answers the stored record and the statistics to send.
http::Task<std::pair<ojson, ojson>> turn_end_store_answer(TurnEndRun& run) {
  auto store_job = [&]() -> std::pair<ojson, ojson> {
    const TurnEndInput& in = *run.in;
    WindowManager& wm = window_manager();
    ojson message{{"role", "assistant"}, {"content", in.text}};
    if (!run.related.empty()) message["related_issue_ids"] = run.related;
    if (!run.generated.empty()) message["generated_files"] = run.generated;
    if (!in.tool_calls.empty()) message["toolCalls"] = in.tool_calls;
    if (!in.persisted.is_null()) message["stats"] = in.persisted;
    ojson stored = wm.conversations().save_conversation(run.dir, run.module, run.window_id, std::move(message));
    ojson stats = in.persisted;
    if (stats.is_null())
      stats = turn_end_runner_stats(wm.runners().get_runner(run.project_id, run.module, run.window_id));
    return {std::move(stored), std::move(stats)};
  };
  co_return co_await http::run_blocking(store_job);
}

// The issue-chat states the turn's issues leave, handed to the development listeners and sent.
http::Task<void> turn_end_finish_issue_chat(TurnEndRun& run) {
  try {
    auto complete_job = [&] {
      ojson updates = _complete_issue_chat_operations(run.dir, run.window_id, run.related, false);
      turn_events_emit_issue_updates(run.project_id, updates);
      return updates;
    };
    ojson updates = co_await http::run_blocking(complete_job);
    for (const auto& update : updates) run.socket->send("issue_update", update);
  } catch (const std::exception& e) {
    turn_events_log()->warn("the issue-chat states of window {} were not finished: {}", run.window_id, e.what());
  }
}

void turn_end_send_answer(const TurnEndRun& run, const ojson& stored, const ojson& stats) {
  const TurnEndInput& in = *run.in;
  std::string content = in.text;
  if (trim(content).empty() && !run.plan.had_question) content = "（本轮没有可展示输出）";
  ojson data{{"id", stored.value("id", "")},
             {"role", "assistant"},
             {"content", content},
             {"window_id", run.window_id},
             {"timestamp", stored.value("timestamp", ojson(nullptr))},
             {"stats", stats}};
  if (!run.related.empty()) data["related_issue_ids"] = run.related;
  if (!in.tool_calls.empty()) data["toolCalls"] = in.tool_calls;
  if (!run.generated.empty()) data["generated_files"] = run.generated;
  run.socket->send("assistant_message", std::move(data));
}

http::Task<void> turn_end_send_context_state(TurnEndRun& run) {
  auto state_job = [&] {
    return window_manager().checkpoints().get_context_state_snapshot(run.dir, run.module, run.window_id,
                                                       chat_stage_provider(run.dir, run.module));
  };
  ojson context_state = co_await http::run_blocking(state_job);
  run.socket->send("context_state_updated", {{"window_id", run.window_id}, {"context_state", context_state}});
}

// Without an explicit memory signal in the user message, the turn's answer goes to the memory
// extraction in the background.
void turn_end_start_memory_extraction(const TurnEndRun& run) {
  ChatSocket& socket = *run.socket;
  if (socket.window_mem_signal_hit.count(run.window_id) || run.in->text.empty()) return;
  if (auto it = socket.window_last_user_message.find(run.window_id); it != socket.window_last_user_message.end())
    _run_turn_memory_extraction(run.socket, run.window_id, it->second, run.in->text);
}

// The answer of a turn that gave one: stored, issue-chat states finished, sent with the
// window's context state and the turn's plan documents, then its memory extraction started.
http::Task<void> turn_end_answer(TurnEndRun& run) {
  run.related = turn_end_take_related(*run.socket, run.window_id);
  auto [stored, stats] = co_await turn_end_store_answer(run);
  if (run.module == "issue_chat" && !run.related.empty()) co_await turn_end_finish_issue_chat(run);
  turn_end_send_answer(run, stored, stats);
  co_await turn_end_send_context_state(run);
  co_await plan_announce_documents(run.socket, run.window_id, run.plan.documents, run.related);
  turn_end_start_memory_extraction(run);
}

http::Task<void> turn_events_turn_end(std::shared_ptr<ChatSocket> socket, std::string window_id,
                                      std::shared_ptr<TurnEndInput> in, std::shared_ptr<PlanTurnState> plan) {
  TurnEndRun run{.socket = socket,
                 .window_id = window_id,
                 .dir = socket->project_dir(),
                 .module = socket->module(),
                 .project_id = socket->project_id(),
                 .in = in};
  try {
    socket->window_context_overflow_fallbacks.erase(window_id);
    co_await turn_end_plan_part(run, plan);
    co_await turn_end_save_session(run);
    if (run.module == "product") run.generated = co_await turn_events_generated_documents(socket, window_id);
    if (run.generated.empty() && _is_empty_cli_turn(in->text, in->tool_calls, run.plan.had_question, in->snapshot)) {
      socket->send_error(window_id, std::string(kEmptyCliTurnMessage),
                         {{"error_type", "empty_output"}, {"recoverable", true}});
    } else {
      co_await turn_end_answer(run);
    }
  } catch (const std::exception& e) {
    turn_events_log()->warn("the end of a turn in window {} failed: {}", window_id, e.what());
  }
  std::string reason = run.plan.had_question ? "plan_pause" : trim(in->text).empty() ? "empty_output" : "";
  try {
    co_await turn_events_finalize(socket, window_id, reason);
  } catch (const std::exception& e) {
    turn_events_log()->warn("finishing a turn in window {} failed: {}", window_id, e.what());
  }
}

// ---- The summary continuation of an overflowing session ----

// What the summary continuation of one overflowing turn works from: the window's fallback
// record as the restart began (see chat_ws_turns.cpp) and the provider it restarts on.
struct OverflowRestart {
  std::shared_ptr<ChatSocket> socket;
  std::string window_id;
  ojson record;
  fs::path dir;
  std::string module;
  std::string project_id;
  std::string provider;
};

struct OverflowRestarted {
  std::shared_ptr<AgentRunner> runner;
  ojson audit;  // what the new runner was given (ws_context_audit.h)
};

std::optional<int64_t> overflow_restart_index(const OverflowRestart& r) {
  return turn_events_index(r.record.value("message_index_before_send", ojson()));
}

std::string overflow_restart_action(const OverflowRestart& r) {
  return compact_text_at(r.record, "resume_checkpoint_id").empty() ? "continue_current" : "compact_from_checkpoint";
}

// (pool) The record's provider, else the window's recorded one, else the stage provider.
std::string overflow_restart_provider(const OverflowRestart& r) {
  std::string provider = compact_text_at(r.record, "provider_instance_id");
  if (provider.empty())
    provider = window_manager().sessions().get_window_provider_instance_id(r.dir, r.module, r.window_id).value_or("");
  if (provider.empty()) provider = chat_stage_provider(r.dir, r.module);
  return provider;
}

void overflow_restart_announce(ChatSocket& socket, const std::string& window_id, const std::string& error_text) {
  socket.send("system_message", {{"window_id", window_id},
                                 {"subtype", "status"},
                                 {"status", "摘要继续"},
                                 {"message", "旧 CLI 会话上下文超过模型窗口，已自动切换为摘要继续。"},
                                 {"reason", "context_overflow"},
                                 {"detail", std::string(utf8_prefix(error_text, 500))}});
}

// (pool) The summary runner's activation: the module's prompt for the record's plan wish
// behind the record's system memory, the record's tools, permission mode and context anchor,
// resume mode "compact_resume" from its checkpoint or the current conversation.
WindowActivation overflow_restart_activation(const OverflowRestart& r, const RunnerEventCallback& handler) {
  const ojson& record = r.record;
  const bool wants_plan = record.value("wants_plan", false);
  std::string system_prompt = r.socket->endpoint().system_prompt(r.dir, wants_plan);
  const std::string system_memory = compact_text_at(record, "system_memory_text");
  if (!system_memory.empty()) system_prompt = system_memory + "\n\n" + system_prompt;
  const std::string checkpoint_id = compact_text_at(record, "resume_checkpoint_id");
  WindowActivation a;
  a.project_dir = r.dir;
  a.project_id = r.project_id;
  a.module = r.module;
  a.window_id = r.window_id;
  a.system_prompt = system_prompt;
  a.on_event = handler;
  a.should_stop = [] { return false; };
  std::vector<std::string> tools;
  for (const auto& t : record.value("allowed_tools", ojson::array()))
    if (t.is_string()) tools.push_back(t.get<std::string>());
  a.allowed_tools = tools;
  if (std::string permission = compact_text_at(record, "permission_mode"); !permission.empty())
    a.permission_mode = permission;
  if (!r.provider.empty()) a.provider_instance_id = r.provider;
  a.resume_mode = "compact_resume";
  a.context_action = overflow_restart_action(r);
  if (!checkpoint_id.empty()) a.resume_checkpoint_id = checkpoint_id;
  a.resume_up_to_index = overflow_restart_index(r);
  a.anchor_label = compact_text_at(record, "context_anchor_label");
  a.anchor_detail = compact_text_at(record, "context_anchor_detail");
  return a;
}

// (pool) The audit of the summary turn: mode "compact_resume" with the checkpoint's capsule or
// a capsule of the conversation, and what the record kept of the turn's message.
ojson overflow_restart_audit(const OverflowRestart& r) {
  const ojson& record = r.record;
  WindowManager& wm = window_manager();
  const std::string checkpoint_id = compact_text_at(record, "resume_checkpoint_id");
  std::optional<ojson> checkpoint;
  if (!checkpoint_id.empty())
    checkpoint = wm.checkpoints().get_context_checkpoint(r.dir, r.module, r.window_id, checkpoint_id, r.provider);
  ChatContextAuditInput audit;
  audit.effective_resume_mode = "compact_resume";
  audit.context_action = overflow_restart_action(r);
  if (checkpoint) audit.selected_checkpoint = *checkpoint;
  audit.compact_context = checkpoint ? compact_text_at(*checkpoint, "capsule")
                                     : wm.payloads().build_context_capsule(r.dir, r.module, r.window_id, 12, 10000,
                                                                           overflow_restart_index(r));
  audit.memory_context = record.value("memory_context", ojson(nullptr));
  audit.memory_hidden_text = compact_text_at(record, "memory_hidden_text");
  audit.attachments = record.value("attachments", ojson(nullptr));
  audit.mentions = record.value("mentions", ojson(nullptr));
  audit.related_issue_ids = record.value("related_issue_ids", ojson(nullptr));
  audit.image_count = turn_events_index(record.value("image_count", ojson())).value_or(0);
  return build_chat_context_audit(audit);
}

// (pool) The overflowing runner stopped and its native session dropped, a runner started on a
// summary; that runner must be live and the record must hold the message to send again.
OverflowRestarted overflow_restart_runner(const OverflowRestart& r, const RunnerEventCallback& handler) {
  WindowManager& wm = window_manager();
  try {
    wm.sessions().deactivate_window(r.project_id, r.module, r.window_id, "inactive", overflow_restart_index(r));
  } catch (const std::exception& e) {
    turn_events_log()->warn("the overflowing runner of window {} did not stop cleanly: {}", r.window_id, e.what());
  }
  // The overflowing native session must never be resumed again.
  wm.sessions().clear_window_session(r.dir, r.module, r.window_id, r.provider);
  const WindowActivation activation = overflow_restart_activation(r, handler);
  OverflowRestarted out;
  // A Codex or Gemini runner has no process between turns: the runner the activation answers
  // is the live one.
  out.runner = wm.sessions().activate_window(activation);
  if (!out.runner) throw std::runtime_error("摘要继续 runner 启动失败");
  const ojson message = r.record.value("message", ojson());
  if (message.is_null() || (message.is_string() && message.get<std::string>().empty()) ||
      (message.is_array() && message.empty()))
    throw std::runtime_error("摘要继续缺少待重发消息");
  out.audit = overflow_restart_audit(r);
  return out;
}

void overflow_restart_send_injection(const OverflowRestart& r, const ojson& audit) {
  ojson injection = audit.is_object() ? audit : ojson::object();
  injection["window_id"] = r.window_id;
  injection["module"] = r.module;
  injection["recovered_from_context_overflow"] = true;
  std::string original = compact_text_at(r.record, "original_resume_mode");
  injection["downgraded_from"] = original.empty() ? "normal" : original;
  r.socket->send("context_injection", std::move(injection));
}

// The turn's message written again, to the summary runner; answers the window's context state.
http::Task<ojson> overflow_restart_resend(const OverflowRestart& r, std::shared_ptr<AgentRunner> runner) {
  ChatSocket& socket = *r.socket;
  if (auto it = socket.window_context_overflow_fallbacks.find(r.window_id);
      it != socket.window_context_overflow_fallbacks.end())
    it->second["fallback_message_sent"] = true;
  auto send_job = [&] {
    runner->set_next_turn_image_count(turn_events_index(r.record.value("image_count", ojson())).value_or(0));
    runner->send_message_nowait(r.record.value("message", ojson()));
    return window_manager().checkpoints().get_context_state_snapshot(r.dir, r.module, r.window_id,
                                                       chat_stage_provider(r.dir, r.module));
  };
  co_return co_await http::run_blocking(send_job);
}

// The summary continuation failed too: the window's turn ends with "context_overflow".
void overflow_restart_failed(ChatSocket& socket, const std::string& window_id, const std::string& what) {
  socket.window_context_overflow_fallbacks.erase(window_id);
  socket.window_pending_turns[window_id] = 0;
  socket.window_interleaved_bridges.erase(window_id);
  socket.window_error_ended.insert(window_id);
  socket.send_error(window_id, "旧会话上下文已超出模型窗口，自动摘要继续也失败：" + what,
                    {{"error_type", "context_overflow"}, {"recoverable", true}});
  socket.send("agent_end", {{"window_id", window_id}, {"reason", "context_overflow"}});
  queue_dispatch_after_turn(socket, window_id, "context_overflow");
}

// The window's runner no longer fits its native session into the model's window: the session
// is dropped, a runner started on a summary of the conversation, and the turn's message sent
// to it again. The turn stays open.
http::Task<void> turn_events_overflow_restart(std::shared_ptr<ChatSocket> socket, std::string window_id,
                                              std::string error_text) {
  auto found = socket->window_context_overflow_fallbacks.find(window_id);
  if (found == socket->window_context_overflow_fallbacks.end()) co_return;
  OverflowRestart restart{.socket = socket,
                          .window_id = window_id,
                          .record = found->second,
                          .dir = socket->project_dir(),
                          .module = socket->module(),
                          .project_id = socket->project_id()};
  try {
    auto provider_job = [&] { return overflow_restart_provider(restart); };
    restart.provider = co_await http::run_blocking(provider_job);
    overflow_restart_announce(*socket, window_id, error_text);
    ojson context_state;
    {
      std::shared_ptr<http::LoopMutex> lock = socket->window_lock(window_id);
      auto held = co_await lock->lock();
      RunnerEventCallback handler = make_on_event(socket, window_id);
      auto restart_job = [&] { return overflow_restart_runner(restart, handler); };
      OverflowRestarted restarted = co_await http::run_blocking(restart_job);
      overflow_restart_send_injection(restart, restarted.audit);
      context_state = co_await overflow_restart_resend(restart, restarted.runner);
    }
    socket->send("context_state_updated", {{"window_id", window_id}, {"context_state", context_state}});
  } catch (const std::exception& e) {
    turn_events_log()->warn("the summary continuation of window {} failed: {}", window_id, e.what());
    overflow_restart_failed(*socket, window_id, e.what());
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
  if (!started && !turn_events_is_summary_mode(compact_text_at(record, "original_resume_mode"))) {
    record["fallback_started"] = true;
    record["fallback_message_sent"] = false;
    http::spawn(turn_events_overflow_restart(socket, window_id, error.text));
    return true;
  }
  return started && !sent;
}

// The error that ends the window's turn, stored after its question so that a reload shows it
// (a record of role "error": its message and type).
http::Task<void> turn_events_store_error(ChatSocket& socket, const std::string& window_id,
                                         const RunnerErrorInfo& error) {
  ojson record{{"role", "error"}, {"content", error.text}};
  if (!error.type.empty()) record["error_type"] = error.type;
  auto store_job = [&, record = std::move(record)]() mutable {
    return window_manager().conversations().save_conversation(socket.project_dir(), socket.module(), window_id,
                                                              std::move(record));
  };
  try {
    co_await http::run_blocking(store_job);
  } catch (const std::exception& e) {
    turn_events_log()->warn("the error of window {} was not stored: {}", window_id, e.what());
  }
}

// The session a turn's init line names is the window's from then on, saved as the turn's end
// saves it: a backend killed before that end leaves it for the next turn to resume, with the
// cut question in it.
http::Task<void> turn_events_keep_named_session(ChatSocket& socket, const std::string& window_id,
                                                const RunnerEvent& event) {
  if (!event.data.is_object() || text_field(event.data, "subtype") != "init") co_return;
  const std::string session = text_field(event.data, "session_id");
  if (session.empty()) co_return;
  auto save_job = [&] {
    WindowManager& wm = window_manager();
    std::string permission;
    if (auto runner = wm.runners().get_runner_runtime(socket.project_id(), socket.module(), window_id))
      permission = runner->_permission_mode();
    wm.sessions().save_runner_session(socket.project_dir(), socket.module(), window_id, session,
                                      chat_stage_provider(socket.project_dir(), socket.module()), permission);
  };
  try {
    co_await http::run_blocking(save_job);
  } catch (const std::exception& e) {
    turn_events_log()->warn("the session named by window {}'s turn was not saved: {}", window_id, e.what());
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
    std::optional<RunnerEvent> rest = co_await plan_handle_event(socket, window_id, plan, std::move(event));
    if (!rest) co_return;
    event = std::move(*rest);
  }
  if (event.type == "system_message") co_await turn_events_keep_named_session(*socket, window_id, event);
  if (event.type == "error") {
    RunnerErrorInfo error = read_runner_error(event);
    // A failed attempt that the runner retries: its `api_retry` (or `provider_fallback`)
    // follows and tells the client; the turn goes on.
    if (error.will_retry) co_return;
    // Any error after the one that ended the turn (the closing error of the run, a late
    // one of the tool): the client has seen the turn's error.
    if (socket->window_error_ended.contains(window_id)) co_return;
    if (turn_events_overflow_takes_over(socket, window_id, error)) co_return;
    if (socket->pending(window_id) > 0) co_await turn_events_store_error(*socket, window_id, error);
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
    if (type == "agent_usage" || type == "agent_stats" || type == "tool_call") record_usage(event);
    std::shared_ptr<TurnEndInput> turn_end;
    if (type == "agent_usage" || type == "agent_stats") merge_stats(event);
    else if (type == "turn_complete") turn_end = take_turn_end(event);
    if (type == "agent_stats") note_activity(true);
    else if (turn_events_notes_activity(type)) note_activity(false);
    post_to_loop(event, std::move(turn_end));
  }

 private:
  void record_usage(const RunnerEvent& event) {
    try {
      usage_db::record_event(socket_->project_id(), event.to_json());
    } catch (const std::exception& e) {
      turn_events_log()->debug("a {} event was not recorded: {}", event.type, e.what());
    }
  }

  void merge_stats(const RunnerEvent& event) {
    std::lock_guard lock(stats_mu_);
    ojson merged = event.type == "agent_usage" ? _merge_agent_usage_stats(snapshot_, event.data)
                                               : _merge_agent_stats_snapshot(snapshot_, event.data);
    if (event.type == "agent_stats" && merged.is_null()) merged = event.data;
    if (!merged.is_null()) snapshot_ = std::move(merged);
  }

  // What the loop's turn end needs of a `turn_complete`; the turn's statistics are taken out.
  std::shared_ptr<TurnEndInput> take_turn_end(const RunnerEvent& event) {
    auto turn_end = std::make_shared<TurnEndInput>();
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
    return turn_end;
  }

  // The loop's part of the event runs after the window's earlier events; a socket gone by
  // then takes no part.
  void post_to_loop(const RunnerEvent& event, std::shared_ptr<TurnEndInput> turn_end) {
    std::weak_ptr<ChatSocket> weak = socket_;
    std::string window_id = window_id_;
    socket_->post_runner_event(window_id_, event,
                               [weak, window_id, turn_end, plan = plan_](RunnerEvent e) -> http::Task<void> {
                                 auto socket = weak.lock();
                                 if (!socket) return http::Task<void>();
                                 return turn_events_step(std::move(socket), window_id, std::move(e), turn_end, plan);
                               });
  }

  // Renews the window's idle timer; a stream of output renews it at most once a second (the
  // time-out is counted in minutes, and each renewal wakes the manager's timer thread).
  void note_activity(bool always) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
    if (!always && now - last_activity_ms_.load() < 1000) return;
    last_activity_ms_ = now;
    window_manager().runners().note_window_activity(socket_->project_id(), socket_->module(), window_id_);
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
    info.type = compact_text_at(data, "error_type");
    if (info.type.empty()) info.type = compact_text_at(data, "type");
    for (const char* key : {"message", "detail", "value"}) {
      info.text = compact_text_at(data, key);
      if (!info.text.empty()) break;
    }
    auto retry = data.find("will_retry");
    info.will_retry = retry != data.end() && retry->is_boolean() && retry->get<bool>();
    auto terminal = data.find("terminal");
    info.terminal = terminal != data.end() && terminal->is_boolean() && terminal->get<bool>();
  } else {
    info.text = compact_text(data);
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
    if (!issue.is_object() || compact_text_at(issue, "active_chat_window_id") != window_id) continue;
    const std::string id = compact_text_at(issue, "id");
    if (!related.count(id)) continue;
    const std::string status = compact_text_at(issue, "status");
    std::string next;
    if (status == "analyzing") next = "analyzed";
    else if (status == "planning") next = "plan_ready";
    else if (status == "executing" && include_execution && compact_text_at(issue, "active_chat_action") == "execute")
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

DocsSnapshot take_docs_snapshot(const fs::path& project_dir) {
  DocsSnapshot snap;
  fs::path docs = project_dir / "docs";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(docs, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), docs, ec).generic_string();
    if (ec) break;
    if (rel == "attachments" || rel.rfind("attachments/", 0) == 0) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->path().filename().string().rfind('.', 0) == 0) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) snap.files.insert(rel);
  }
  fs::path index = docs / "prototypes" / "index.html";
  if (fs::exists(index, ec)) {
    auto t = fs::last_write_time(index, ec);
    if (!ec) snap.prototype_mtime = std::chrono::duration<double>(t.time_since_epoch()).count();
  }
  return snap;
}

}  // namespace quorvanel
