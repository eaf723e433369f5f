#include "backend/chat/gateway/chat_ws_turns.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "backend/agents/agent_runner.h"
#include "backend/chat/gateway/chat_ws_socket.h"
#include "backend/chat/gateway/ws_context_audit.h"
#include "backend/chat/gateway/ws_message_prep.h"
#include "backend/chat/gateway/uat_chat_prompt.h"
#include "backend/chat/gateway/ws_module_prompts.h"
#include "backend/chat/gateway/ws_plan.h"
#include "backend/chat/gateway/ws_send_queue.h"
#include "backend/chat/gateway/ws_turn_events.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/settings/provider_instances.h"
#include "backend/chat/cli_budget_guard.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/chat/context_resume_policy.h"
#include "backend/files/image_generation_service.h"
#include "backend/memory/memory_service.h"
#include "backend/product/product_stage_service.h"
#include "backend/chat/session_history_service.h"
#include "backend/chat/window_constants.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/product_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/product/design_matcher.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/random_id.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

const NamedLogger chat_turns_log{"chat.turns"};

bool turns_in(std::string_view value, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool turns_is_summary_mode(std::string_view mode) {
  return turns_in(mode, {"compact_resume", "visible_history_resume", "fresh_start"});
}

// The provider of a window's turn: its instance id, type and model.
struct ProviderMeta {
  std::string id;
  std::string type = "claude";
  std::string model = "unknown";
};

ProviderMeta turns_provider_meta(const fs::path& dir, const std::string& module,
                                 const std::optional<std::string>& override_id) {
  ProviderMeta meta;
  try {
    if (override_id && !override_id->empty()) {
      meta.id = *override_id;
    } else {
      meta.id = chat_stage_provider(dir, module);
    }
    if (!meta.id.empty()) {
      if (auto record = provider_instances().get_provider_config_by_id(meta.id); record && record->is_object()) {
        if (auto t = record->find("type"); t != record->end() && t->is_string() && !t->get<std::string>().empty())
          meta.type = *t;
        if (auto m = record->find("model"); m != record->end() && m->is_string() && !m->get<std::string>().empty())
          meta.model = *m;
      }
    }
  } catch (const std::exception& e) {
    chat_turns_log()->warn("the provider of a {} turn could not be read: {}", module, e.what());
    return ProviderMeta{.id = "", .type = "unknown", .model = "unknown"};
  }
  return meta;
}

// The values of one message that its send task uses throughout.
struct TurnRequest {
  std::string window_id;
  std::string text;
  ojson full_message;
  std::string memory_hidden_text;
  std::optional<std::string> provider_override;
  std::string resume_mode;
  std::string context_action;
  std::string checkpoint_id;
  std::optional<int64_t> context_index;
  std::string anchor_label;
  std::string anchor_detail;
  std::vector<std::string> related_issue_ids;
  std::string send_behavior;
  int64_t image_count = 0;
  ojson memory_context;
  ojson attachments = ojson::array();
  ojson mentions = ojson::array();
  ojson frame;
  bool force_restart = false;
};

bool turns_is_plan_text(const ojson& message) {
  std::string text;
  if (message.is_array()) {
    if (!message.empty() && message[0].is_object()) text = compact_text(message[0].value("text", ojson("")));
  } else {
    text = compact_text(message);
  }
  return to_lower(trim(text)).rfind("/plan", 0) == 0;
}

// The message without its leading "/plan" (and the blanks after it).
ojson turns_strip_plan(const ojson& message) {
  auto strip = [](std::string text) {
    text = trim(text);
    if (to_lower(text).rfind("/plan", 0) == 0) text = trim(text.substr(5));
    return text;
  };
  if (message.is_array()) {
    ojson out = message;
    if (!out.empty() && out[0].is_object()) out[0]["text"] = strip(compact_text(out[0].value("text", ojson(""))));
    return out;
  }
  return strip(compact_text(message));
}

void turns_copy_design(const fs::path& dir, const std::string& project_id, const std::string& window_id) {
  if (fs::exists(dir / "DESIGN.md")) return;
  ojson stages = product_stage_service().load_stages(dir, window_id);
  if (stages.value("current_stage", int64_t{0}) < 5) return;
  std::string description;
  if (auto summary = product_data::load_product_summary(dir); summary && summary->is_object())
    description = trim(compact_text(summary->value("product_name", ojson(""))) + " " +
                       compact_text(summary->value("description", ojson(""))));
  if (description.empty()) {
    if (auto entry = project_data::get_project(project_id); entry && entry->is_object())
      description = trim(compact_text(entry->value("name", ojson(""))) + " " +
                         compact_text(entry->value("description", ojson(""))));
  }
  if (!description.empty()) copy_design_to_project(dir, description);
}

// ---- The send task ----

struct SendStart {
  std::shared_ptr<AgentRunner> runner;
  bool restarted = false;
  bool leaving_plan = false;
};

// What the send task of one message settles on its way.
struct TurnSend {
  bool plan_wish = false;
  std::optional<std::string> permission;  // "plan" for a "/plan" turn
  ojson message;                          // the full message, without its "/plan"
  RunnerEventCallback handler;
  std::shared_ptr<http::LoopMutex> lock;  // the window's lock as the task began
  bool early_start = false;               // agent_start went out before the runner was started
  bool memory_due = false;                // the memory text still goes in front of the message
  // The system prompt the early start gave its runner (memory text and plan-exit summary in
  // it). A runner that keeps no process between messages (codex, gemini) is started again for
  // the message, and must get the same one.
  std::string started_system_prompt;
  std::shared_ptr<AgentRunner> runner;
  // The hold on the runner the early start registered, kept until the message is handed to it:
  // a runner whose tool starts per message (codex, gemini) has no child until then, and is
  // handed out meanwhile all the same.
  std::shared_ptr<std::atomic<int>> hold;

  TurnSend() = default;
  TurnSend(const TurnSend&) = delete;
  TurnSend& operator=(const TurnSend&) = delete;
  ~TurnSend() { release_hold(); }
  void release_hold() {
    if (hold) hold->fetch_sub(1);
    hold.reset();
  }
};

WindowActivation turns_activation(const ChatSocket& s, const TurnRequest& t, RunnerEventCallback handler,
                                  std::string system_prompt, std::optional<std::string> permission,
                                  std::optional<std::string> provider) {
  WindowActivation a;
  a.project_dir = s.project_dir();
  a.project_id = s.project_id();
  a.module = s.module();
  a.window_id = t.window_id;
  a.system_prompt = std::move(system_prompt);
  a.on_event = std::move(handler);
  a.should_stop = [] { return false; };
  a.allowed_tools = s.endpoint().allowed_tools;
  a.permission_mode = std::move(permission);
  a.provider_instance_id = std::move(provider);
  if (!t.resume_mode.empty()) a.resume_mode = t.resume_mode;
  a.context_action = t.context_action;
  if (!t.checkpoint_id.empty()) a.resume_checkpoint_id = t.checkpoint_id;
  a.resume_up_to_index = t.context_index;
  a.anchor_label = t.anchor_label;
  a.anchor_detail = t.anchor_detail;
  return a;
}

ojson turns_fallback_record(const TurnRequest& t, const ojson& message, const std::string& system_memory,
                            const std::string& provider, const std::vector<std::string>& tools,
                            const std::optional<std::string>& permission, bool plan_wish) {
  return {{"message", message},
          {"system_memory_text", system_memory},
          {"provider_instance_id", provider},
          {"allowed_tools", tools},
          {"permission_mode", json_or_null<ojson>(permission)},
          {"wants_plan", plan_wish},
          {"resume_checkpoint_id", t.checkpoint_id},
          {"original_resume_mode", t.resume_mode},
          {"original_context_action", t.context_action},
          {"message_index_before_send", json_or_null<ojson>(t.context_index)},
          {"context_anchor_label", t.anchor_label},
          {"context_anchor_detail", t.anchor_detail},
          {"memory_context", t.memory_context},
          {"memory_hidden_text", t.memory_hidden_text},
          {"attachments", t.attachments},
          {"mentions", t.mentions},
          {"related_issue_ids", t.related_issue_ids},
          {"image_count", t.image_count},
          {"fallback_started", false},
          {"fallback_message_sent", false}};
}

void turns_start_turn(ChatSocket& s, const std::string& window_id, ojson start = nullptr) {
  s.window_error_ended.erase(window_id);
  s.window_pending_turns[window_id] = s.pending(window_id) + 1;
  if (!start.is_object()) start = ojson::object();
  start["window_id"] = window_id;
  s.send("agent_start", std::move(start));
}

// The module's system prompt for the plan wish (it reads the project).
http::Task<std::string> turns_system_prompt(const ChatSocket& s, bool plan_wish) {
  auto prompt_job = [&] { return s.endpoint().system_prompt(s.project_dir(), plan_wish); };
  co_return co_await http::run_blocking(prompt_job);
}

// (pool) The provider of the turn: the override, else for a plan turn the window's recorded one.
std::optional<std::string> turns_turn_provider_now(const ChatSocket& s, const TurnRequest& t, bool plan_wish) {
  if (t.provider_override) return t.provider_override;
  if (!plan_wish) return std::nullopt;
  return window_manager().sessions().get_window_provider_instance_id(s.project_dir(), s.module(), t.window_id);
}

http::Task<std::optional<std::string>> turns_turn_provider(const ChatSocket& s, const TurnRequest& t, bool plan_wish) {
  if (!plan_wish) co_return t.provider_override;
  auto pp = [&] { return turns_turn_provider_now(s, t, plan_wish); };
  co_return co_await http::run_blocking(pp);
}

// A product turn: the documents before it (for its end to tell the new ones) and DESIGN.md.
http::Task<void> turns_take_product_snapshot(std::shared_ptr<ChatSocket> s, std::string wid) {
  auto snap_job = [&] {
    std::error_code ec;
    fs::create_directories(s->project_dir() / "docs", ec);
    DocsSnapshot snap = take_docs_snapshot(s->project_dir());
    try {
      turns_copy_design(s->project_dir(), s->project_id(), wid);
    } catch (const std::exception& e) {
      chat_turns_log()->warn("DESIGN.md was not written for window {}: {}", wid, e.what());
    }
    return snap;
  };
  s->window_files_snapshot[wid] = co_await http::run_blocking(snap_job);
}

// The plan wish (a "/plan" turn takes the plan snapshots and loses its "/plan"), the window's
// event handler and its lock.
http::Task<void> turns_begin_send(std::shared_ptr<ChatSocket> s, const TurnRequest& t, TurnSend& send) {
  send.plan_wish = turns_is_plan_text(t.full_message);
  send.message = t.full_message;
  if (send.plan_wish) {
    send.permission = "plan";
    co_await plan_turn_begin(s, t.window_id, t.text, t.related_issue_ids);
    send.message = turns_strip_plan(send.message);
  }
  send.handler = make_on_event(s, t.window_id);
  send.lock = s->window_lock(t.window_id);
  send.memory_due = !t.memory_hidden_text.empty();
}

// (pool) The window's live runner, as the window manager chooses the runner of a message (and
// points it at this socket's handler): stopped when its plan mode is not the turn's or the
// context switch forces a restart (leaving plan mode also drops its session for a visible
// summary).
SendStart turns_look_up_runner(const ChatSocket& s, const TurnRequest& t, const TurnSend& send) {
  WindowManager& wm = window_manager();
  const std::string& wid = t.window_id;
  SendStart out;
  out.runner = wm.sessions().runner_for_message(
      turns_activation(s, t, send.handler, {}, send.permission, turns_turn_provider_now(s, t, send.plan_wish)));
  if (!out.runner) return out;
  bool in_plan = out.runner->_permission_mode() == "plan";
  if ((send.plan_wish && !in_plan) || (!send.plan_wish && in_plan) || t.force_restart) {
    auto old_provider = out.runner->provider_instance_id();
    wm.sessions().deactivate_window(s.project_id(), s.module(), wid, "inactive", t.context_index);
    out.restarted = true;
    if (!send.plan_wish && in_plan) {
      out.leaving_plan = true;
      wm.sessions().clear_window_session(s.project_dir(), s.module(), wid, old_provider.value_or(""));
      wm.checkpoints().mark_plan_summary_context_branch(s.project_dir(), s.module(), wid, old_provider.value_or(""),
                                          "plan_mode_exit",
                                          "已从规划模式切回普通对话；为避免恢复规划权限 session，后续用可见摘要接续。");
    }
    out.runner.reset();
  }
  return out;
}

// The window had no runner: the turn starts at once (the early start), and a runner is
// started whose system prompt carries the memory text and the plan-exit summary.
http::Task<void> turns_start_runner(std::shared_ptr<ChatSocket> s, const TurnRequest& t, TurnSend& send,
                                    std::string plan_exit_context) {
  const std::string& wid = t.window_id;
  turns_start_turn(*s, wid);
  send.early_start = true;
  std::string system_prompt = co_await turns_system_prompt(*s, send.plan_wish);
  std::string system_memory;
  if (!t.memory_hidden_text.empty()) {
    system_prompt = t.memory_hidden_text + "\n\n" + system_prompt;
    send.memory_due = false;
  }
  if (!plan_exit_context.empty()) system_prompt = plan_exit_context + "\n\n" + system_prompt;
  send.started_system_prompt = system_prompt;
  system_memory = plan_exit_context;
  if (!t.memory_hidden_text.empty()) system_memory += (system_memory.empty() ? "" : "\n\n") + t.memory_hidden_text;
  std::optional<std::string> provider = co_await turns_turn_provider(*s, t, send.plan_wish);
  s->window_context_overflow_fallbacks[wid] = turns_fallback_record(
      t, send.memory_due ? _prepend_hidden_text_to_message(send.message, t.memory_hidden_text) : send.message,
      system_memory, provider.value_or(""), s->endpoint().allowed_tools, send.permission, send.plan_wish);
  WindowActivation activation = turns_activation(*s, t, send.handler, system_prompt, send.permission, provider);
  auto activate = [&] {
    WindowManager& wm = window_manager();
    wm.sessions().activate_window(activation, &send.hold);
    auto live = wm.runners().get_runner(s->project_id(), s->module(), wid);
    if (live) live->set_next_turn_image_count(t.image_count);
    return live;
  };
  send.runner = co_await http::run_blocking(activate);
}

// Under the window's lock: the runner the turn goes to, restarted or started when needed. A
// restart ends the window's running turn ("plan_restart").
http::Task<void> turns_bind_runner(std::shared_ptr<ChatSocket> s, const TurnRequest& t, TurnSend& send) {
  const std::string& wid = t.window_id;
  auto held = co_await send.lock->lock();
  auto look = [&] { return turns_look_up_runner(*s, t, send); };
  SendStart found = co_await http::run_blocking(look);
  std::string plan_exit_context;
  if (found.leaving_plan) {
    auto summary = [&] {
      return window_manager().payloads().build_context_summary(s->project_dir(), s->module(), wid, 20, 8000, t.context_index);
    };
    plan_exit_context = co_await http::run_blocking(summary);
  }
  if (found.restarted) {
    if (s->pending(wid) > 0) s->send("agent_end", {{"window_id", wid}, {"reason", "plan_restart"}});
    s->window_pending_turns[wid] = 0;
    s->window_interleaved_bridges.erase(wid);
  }
  send.runner = found.runner;
  if (!send.runner) co_await turns_start_runner(s, t, send, plan_exit_context);
}

// The busy runner is interrupted and given the message. The turn is announced once, with
// `interleaved`: by the end of the interrupted turn when it takes the bridge token, else here.
http::Task<void> turns_interrupt_and_send(std::shared_ptr<ChatSocket> s, const TurnRequest& t, const TurnSend& send,
                                          ojson to_send) {
  const std::string& wid = t.window_id;
  const std::shared_ptr<AgentRunner>& runner = send.runner;
  s->window_error_ended.erase(wid);
  s->window_pending_turns[wid] = s->pending(wid) + 1;
  std::string token = wid + "-" + random_hex(4);
  s->window_interleaved_bridges[wid].push_back(token);
  s->window_context_overflow_fallbacks[wid] = turns_fallback_record(
      t, to_send, "", runner->provider_instance_id().value_or(""), s->endpoint().allowed_tools, send.permission,
      send.plan_wish);
  auto interrupt = [&] { runner->interrupt_and_send(to_send, t.image_count); };
  try {
    co_await http::run_blocking(interrupt);
  } catch (...) {
    auto& tokens = s->window_interleaved_bridges[wid];
    tokens.erase(std::remove(tokens.begin(), tokens.end(), token), tokens.end());
    if (tokens.empty()) s->window_interleaved_bridges.erase(wid);
    throw;
  }
  auto it = s->window_interleaved_bridges.find(wid);
  if (it == s->window_interleaved_bridges.end()) co_return;
  auto pos = std::find(it->second.begin(), it->second.end(), token);
  if (pos == it->second.end()) co_return;
  it->second.erase(pos);
  if (it->second.empty()) s->window_interleaved_bridges.erase(it);
  if (s->pending(wid) > 0) s->window_pending_turns[wid] = s->pending(wid) - 1;
  s->send("agent_start", {{"window_id", wid}, {"interleaved", true}});
}

// Under the window's lock: the turn starts (unless it did early) and the window manager hands
// the message to the window's runner, starting one when none is live.
http::Task<void> turns_send_to_runner(std::shared_ptr<ChatSocket> s, const TurnRequest& t, TurnSend& send,
                                      ojson to_send) {
  const std::string& wid = t.window_id;
  auto held = co_await send.lock->lock();
  if (!send.early_start) turns_start_turn(*s, wid);
  std::optional<std::string> provider = co_await turns_turn_provider(*s, t, send.plan_wish);
  if (!send.early_start)
    s->window_context_overflow_fallbacks[wid] = turns_fallback_record(
        t, to_send, "", provider.value_or(""), s->endpoint().allowed_tools, send.permission, send.plan_wish);
  std::string system_prompt = send.started_system_prompt;
  if (!send.early_start) system_prompt = co_await turns_system_prompt(*s, send.plan_wish);
  WindowSend request{.activation = turns_activation(*s, t, send.handler, system_prompt, send.permission, provider),
                     .message = to_send,
                     .force_new = false,
                     .image_count = t.image_count};
  auto send_job = [&]() -> std::pair<std::optional<std::string>, ojson> {
    WindowManager& wm = window_manager();
    auto title = wm.sessions().send_message_nowait(request);
    auto state = wm.checkpoints().get_context_state_snapshot(s->project_dir(), s->module(), wid,
                                               turns_provider_meta(s->project_dir(), s->module(), std::nullopt).id);
    return {title, state};
  };
  auto [title, state] = co_await http::run_blocking(send_job);
  send.release_hold();
  if (title) s->send("window_renamed", {{"window_id", wid}, {"title", *title}});
  s->send("context_state_updated", {{"window_id", wid}, {"context_state", state}});
}

// The send failed: the turn it opened ends; at rest the window's queue pauses ("error").
void turns_send_failed(ChatSocket& s, const std::string& wid, const std::string& what) {
  chat_turns_log()->warn("the send of window {} failed: {}", wid, what);
  auto it = s.window_pending_turns.find(wid);
  int pending = std::max(0, (it == s.window_pending_turns.end() ? 1 : it->second) - 1);
  s.window_pending_turns[wid] = pending;
  if (pending == 0) s.window_interleaved_bridges.erase(wid);
  // The frame every error of a turn has: the message, its type and the window.
  s.send_error(wid, "消息发送失败：" + what, {{"error_type", "send_failed"}});
  if (pending == 0) {
    s.send("agent_end", {{"window_id", wid}, {"reason", "error"}});
    queue_dispatch_after_turn(s, wid, "error");
  }
}

// The window counts as busy from the start of a message's send task (the handler marks it)
// until its turn has ended: while the task runs by this mark, after it by the runner's turn.
void turns_mark_sending(ChatSocket& s, const std::string& wid) { ++s.window_send_tasks[wid]; }

// The send task has ended. When the turn it sent has ended meanwhile, a message that waited
// behind the task in the window's queue goes now (the turn's end found the task still running).
void turns_unmark_sending(ChatSocket& s, const std::string& wid, bool sent) {
  if (auto it = s.window_send_tasks.find(wid); it != s.window_send_tasks.end() && --it->second <= 0)
    s.window_send_tasks.erase(it);
  if (!sent || s.window_send_tasks.count(wid) || s.pending(wid) > 0) return;
  auto queue = s.window_message_queues.find(wid);
  if (queue == s.window_message_queues.end() || !queue->second.is_array() || queue->second.empty()) return;
  if (queue->second[0].value("status", "queued") == "queued") queue_dispatch_after_turn(s, wid);
}

http::Task<void> turns_send_task(std::shared_ptr<ChatSocket> s, std::shared_ptr<TurnRequest> t) {
  const std::string wid = t->window_id;
  bool sent = false;
  try {
    if (s->endpoint().allowed_tools.empty()) {
      turns_unmark_sending(*s, wid, false);
      s->send("error", "当前增强模式状态不允许操作，请先完成确认步骤");
      co_return;
    }
    if (s->module() == "product") co_await turns_take_product_snapshot(s, wid);
    TurnSend send;
    co_await turns_begin_send(s, *t, send);
    co_await turns_bind_runner(s, *t, send);
    const bool busy = !send.early_start && runner_is_busy(send.runner);
    ojson to_send =
        send.memory_due ? _prepend_hidden_text_to_message(send.message, t->memory_hidden_text) : send.message;
    if (busy && t->send_behavior != "interrupt_and_send") {
      // The message is stored already: its dispatch sends it without storing it again.
      queue_enqueue(*s, wid, t->frame, /*stored=*/true);
      turns_unmark_sending(*s, wid, false);
      co_return;
    }
    if (busy) co_await turns_interrupt_and_send(s, *t, send, to_send);
    else co_await turns_send_to_runner(s, *t, send, to_send);
    sent = true;
  } catch (const std::exception& e) {
    turns_unmark_sending(*s, wid, false);
    turns_send_failed(*s, wid, e.what());
    co_return;
  }
  turns_unmark_sending(*s, wid, sent);
}

// ---- The image API turn ----

http::Task<void> turns_image_api(std::shared_ptr<ChatSocket> s, std::string wid, std::string text, std::string prompt,
                                 ojson attachments, int64_t count, std::string queue_item_id) {
  // The slot is taken through the task slots' own take: a job of the kind that runs refuses it.
  CliJob job = cli_task_manager().create_runner(s->project_id(), "product");
  if (!job) {
    s->send_error(wid, "图片 API 调用失败：项目 " + s->project_id() + " 的 product 任务已在运行");
    co_return;
  }
  try {
    // The slot is ours: name its runner mode and window, then mark it running (started now).
    cli_task_manager().register_task(s->project_id(), "product", std::nullopt, "image_api", wid, "starting");
    cli_task_manager().transition_state(s->project_id(), "product", "running");
  } catch (const std::exception& e) {
    chat_turns_log()->warn("the product slot of an image turn was not registered: {}", e.what());
  }
  std::string final_state = "failed";
  try {
    auto store = [&] {
      return window_manager().conversations().save_conversation(
          s->project_dir(), s->module(), wid,
          {{"role", "user"}, {"content", text}, {"attachments", attachments}, {"image_generation_mode", "image_api"}});
    };
    ojson stored = co_await http::run_blocking(store);
    stored["window_id"] = wid;
    s->send("user_message", stored);
    queue_remove_after_send(*s, wid, queue_item_id);
    turns_start_turn(*s, wid, {{"image_generation_mode", "image_api"}});
    auto generate = [&] {
      ojson result = image_generation_service::generate_product_images(s->project_dir(), prompt, attachments,
                                                                        static_cast<int>(count));
      return result;
    };
    ojson result = co_await http::run_blocking(generate);
    ojson files = result.value("files", ojson::array());
    for (const auto& f : files) s->send("file_generated", f);
    std::string model = compact_text(result.value("model", ojson("")));
    std::string content = std::string("图片 API 已完成") + (result.value("mode", "") == "edit" ? "改图/参考图" : "文生图") +
                          "，模型：" + (model.empty() ? "unknown" : model) + "。\n\n";
    for (const auto& f : files) content += "- `" + compact_text(f.value("path", ojson(""))) + "`\n";
    content = trim(content);
    auto answer = [&] {
      return window_manager().conversations().save_conversation(s->project_dir(), s->module(), wid,
                                                {{"role", "assistant"}, {"content", content}, {"generated_files", files}});
    };
    ojson saved = co_await http::run_blocking(answer);
    s->send("assistant_message", {{"id", saved.value("id", "")},
                                  {"role", "assistant"},
                                  {"content", content},
                                  {"window_id", wid},
                                  {"timestamp", saved.value("timestamp", ojson(nullptr))},
                                  {"generated_files", files}});
    final_state = "completed";
  } catch (const std::exception& e) {
    s->send("error", std::string("图片 API 调用失败：") + e.what());
  }
  cli_task_manager().cleanup_task(job, final_state);
  s->window_pending_turns[wid] = std::max(0, s->pending(wid) - 1);
  s->send("agent_end", {{"window_id", wid}, {"reason", "image_api_complete"}});
  queue_dispatch_after_turn(*s, wid);
}

// One user message frame as the handler reads it, and what its steps settle on the way.
struct UserMessage {
  ojson frame;
  fs::path dir;
  std::string module;
  std::string project_id;
  std::string text;
  std::string window_id;
  ojson attachments;
  ojson mentions;
  std::vector<std::string> related;
  std::string image_mode;
  int64_t image_count = 1;
  std::string resume_mode;
  std::string checkpoint_id;
  std::string history_item;
  std::string context_action;
  bool budget_confirmed = false;
  bool remember = false;
  std::string send_behavior;
  std::string queue_item_id;
  std::optional<int64_t> index_given;
  std::string anchor_label;
  std::optional<std::string> provider_override;  // set only by a history item
  ProviderMeta meta;
  bool image_command = false;
  std::optional<std::string> image_prompt;
  ojson pending_payload;  // a queued frame as the client sends it again after a confirmation
  bool already_stored = false;  // a queued frame whose message its first send task stored
};

// What the preparation of a message found, on the pool.
struct Prepared {
  enum class Stop { none, checkpoint_gone, checkpoint_not_native, choice_required, budget_confirmation } stop = Stop::none;
  ojson stop_data;
  ProviderMeta meta;
  ojson full_message;
  int64_t image_blocks = 0;
  ojson memory_context = ojson::object();
  std::string memory_hidden_text;
  std::optional<int64_t> context_index;
  std::string anchor_detail;
  std::string mode;  // the effective resume mode ("" for none)
  bool explicit_mode = false;
  ojson budget_notice;  // budget_risk_notice data, or null
  ojson audit;
};

// What the preparation gathers about the context the message resumes.
struct ResumeContext {
  std::string budget_prompt;        // the system prompt the budget is estimated on
  std::optional<ojson> checkpoint;  // the resume checkpoint, for the meta's provider
  std::string compact_context;
  std::string visible_context;
  bool saved_native = false;  // the window has a saved native session of the provider
};

// ---- Reading the frame ----

std::vector<std::string> turns_related_ids(const ojson& frame) {
  std::vector<std::string> related;
  if (auto it = frame.find("related_issue_ids"); it != frame.end() && it->is_array()) {
    for (const auto& v : *it) {
      std::string id = trim(compact_text(v));
      if (!id.empty() && std::find(related.begin(), related.end(), id) == related.end()) related.push_back(id);
    }
  }
  return related;
}

int64_t turns_image_count(const ojson& frame) {
  int64_t image_count = 1;
  if (auto it = frame.find("image_count"); it != frame.end()) {
    if (it->is_number()) image_count = static_cast<int64_t>(it->get<double>());
    else if (it->is_string()) {
      try {
        image_count = std::stoll(trim(it->get<std::string>()));
      } catch (const std::exception&) {
        image_count = 1;
      }
    }
  }
  return std::clamp<int64_t>(image_count, 1, 4);
}

std::optional<int64_t> turns_index_given(const ojson& frame) {
  std::optional<int64_t> index_given;
  if (auto it = frame.find("message_index_before_send"); it != frame.end()) {
    if (it->is_number_integer()) index_given = it->get<int64_t>();
    else if (it->is_string()) {
      try {
        index_given = std::stoll(it->get<std::string>());
      } catch (const std::exception&) {
      }
    }
  }
  return index_given;
}

UserMessage turns_read_frame(const ChatSocket& s, ojson frame) {
  UserMessage m;
  m.dir = s.project_dir();
  m.module = s.module();
  m.project_id = s.project_id();
  m.text = compact_text_at(frame, "message");
  m.window_id = compact_text_at(frame, "window_id");
  m.attachments =
      frame.contains("attachments") && frame["attachments"].is_array() ? frame["attachments"] : ojson::array();
  m.mentions = frame.contains("mentions") && frame["mentions"].is_array() ? frame["mentions"] : ojson::array();
  m.related = turns_related_ids(frame);
  std::string image_mode_text = compact_text_at(frame, "image_generation_mode");
  m.image_mode = _normalize_image_generation_mode(std::string_view(image_mode_text));
  m.image_count = turns_image_count(frame);
  std::string mode_text = compact_text_at(frame, "resume_context_mode");
  if (mode_text.empty()) mode_text = compact_text_at(frame, "resume_context_decision");
  m.resume_mode = normalize_resume_mode(std::string_view(mode_text));
  m.checkpoint_id = compact_text_at(frame, "resume_checkpoint_id");
  m.history_item = compact_text_at(frame, "resume_history_item_id");
  std::string action_text = compact_text_at(frame, "context_action");
  m.context_action = normalize_context_action(std::string_view(action_text));
  m.budget_confirmed = frame.value("budget_confirmed", ojson(false)) == ojson(true);
  m.remember = frame.value("remember_resume_context", ojson(false)) == ojson(true);
  m.send_behavior = normalize_send_behavior(frame.value("send_behavior", ojson(nullptr)));
  m.queue_item_id = compact_text_at(frame, "queue_item_id");
  m.index_given = turns_index_given(frame);
  m.anchor_label = std::string(utf8_prefix(trim(compact_text_at(frame, "context_anchor_label")), 80));
  m.frame = std::move(frame);
  return m;
}

// ---- Before the message is prepared (loop) ----

// A message without a window goes to the module's active window, else its first, else a new
// one, announced with an empty view.
http::Task<void> turns_resolve_window(std::shared_ptr<ChatSocket> s, UserMessage& m) {
  if (!m.window_id.empty()) co_return;
  WindowManager& wm = window_manager();
  auto pick = [&]() -> std::pair<std::string, ojson> {
    ojson list = wm.store().list_windows(m.dir, m.module);
    if (auto a = list.find("active_window_id"); a != list.end() && a->is_string() && !a->get<std::string>().empty())
      return {a->get<std::string>(), nullptr};
    for (const auto& w : list.value("windows", ojson::array())) return {w.value("id", ""), nullptr};
    ojson window = wm.store().create_window(m.dir, m.module);
    return {window.value("id", ""), window};
  };
  auto [picked, created] = co_await http::run_blocking(pick);
  m.window_id = picked;
  if (!created.is_object()) co_return;
  auto ctx = [&] {
    return wm.checkpoints().get_context_state_snapshot(m.dir, m.module, m.window_id, turns_provider_meta(m.dir, m.module, {}).id);
  };
  ojson context_state = co_await http::run_blocking(ctx);
  s->send("window_created", {{"window", created}});
  s->send("window_switched", {{"window_id", m.window_id},
                              {"conversations", ojson::array()},
                              {"total", 0},
                              {"limit", 20},
                              {"offset", 0},
                              {"context_state", context_state}});
}

http::Task<void> turns_load_provider_meta(UserMessage& m) {
  auto meta_job = [&] { return turns_provider_meta(m.dir, m.module, m.provider_override); };
  m.meta = co_await http::run_blocking(meta_job);
}

enum class HistoryItemOutcome { resolved, unknown, unrestorable };

// (pool) The history item resolved: its resume mode and action replace the message's, and its
// checkpoint is imported into the window (or a visible-history one made of its source window).
std::pair<HistoryItemOutcome, std::string> turns_resolve_history_item(UserMessage& m) {
  WindowManager& wm = window_manager();
  auto item = resolve_history_item(m.dir, m.history_item, m.meta.id);
  if (!item) return {HistoryItemOutcome::unknown, ""};
  auto [hmode, haction] = action_for_history_context_action(m.context_action);
  if (!hmode.empty() && !haction.empty()) {
    m.resume_mode = hmode;
    m.context_action = haction;
  }
  std::optional<ojson> checkpoint;
  ojson source_checkpoint = item->value("checkpoint", ojson(nullptr));
  std::string source_module = compact_text(item->value("module", ojson("")));
  std::string source_window = compact_text(item->value("window_id", ojson("")));
  if (source_checkpoint.is_object()) {
    if (m.context_action == "switch_provider_restore_history_native") {
      std::string p = compact_text(source_checkpoint.value("provider_instance_id", ojson("")));
      if (!p.empty()) m.provider_override = p;
    }
    ProviderMeta meta = turns_provider_meta(m.dir, m.module, m.provider_override);
    checkpoint = wm.checkpoints().import_context_checkpoint_for_window(m.dir, m.module, m.window_id, source_checkpoint, source_module,
                                                         source_window, meta.id);
  } else if (!source_window.empty()) {
    checkpoint = wm.checkpoints().create_visible_history_checkpoint_for_window(m.dir, m.module, m.window_id, source_module,
                                                                 source_window, m.meta.id, "可见历史上下文");
  }
  std::string id;
  if (checkpoint && checkpoint->is_object()) {
    id = compact_text(checkpoint->value("id", ojson("")));
    if (id.empty()) id = compact_text(checkpoint->value("checkpoint_id", ojson("")));
  }
  if (id.empty()) return {HistoryItemOutcome::unrestorable, ""};
  return {HistoryItemOutcome::resolved, id};
}

// A context history item to continue from becomes the message's resume checkpoint; false when
// it cannot (the client was told).
http::Task<bool> turns_apply_history_item(std::shared_ptr<ChatSocket> s, UserMessage& m) {
  auto resolve = [&] { return turns_resolve_history_item(m); };
  auto [outcome, id] = co_await http::run_blocking(resolve);
  if (outcome == HistoryItemOutcome::unknown) {
    s->send_error(m.window_id, "选择的上下文历史已不可用，请重新选择。", {{"recoverable", true}});
    co_return false;
  }
  if (outcome == HistoryItemOutcome::unrestorable) {
    s->send_error(m.window_id, "选择的上下文历史无法恢复，请改用新会话或重新选择。", {{"recoverable", true}});
    co_return false;
  }
  m.checkpoint_id = id;
  if (m.provider_override) co_await turns_load_provider_meta(m);
  co_return true;
}

// With the default send behaviour, a message to a window whose runner is busy for the
// message's provider waits in the send queue; true when it was queued.
http::Task<bool> turns_queue_behind_running_turn(ChatSocket& s, const UserMessage& m) {
  if (m.send_behavior != "queue_after_current") co_return false;
  // The send task of an earlier message is still starting its turn: no look-up of the runner
  // (it may have no child yet), the message waits.
  if (s.window_send_tasks.count(m.window_id)) {
    queue_enqueue(s, m.window_id, m.frame);
    co_return true;
  }
  auto busy_job = [&] {
    return should_queue_running_turn(window_manager().runners().get_runner(m.project_id, m.module, m.window_id),
                                     m.meta.id);
  };
  if (!co_await http::run_blocking(busy_job)) co_return false;
  queue_enqueue(s, m.window_id, m.frame);
  co_return true;
}

// A checkpoint with "continue_current" picks the checkpoint action of the mode; a checkpoint
// action or a fresh start fixes the mode.
void turns_settle_context_action(UserMessage& m) {
  if (!m.checkpoint_id.empty() && m.context_action == "continue_current") {
    m.context_action = m.resume_mode == "compact_resume"           ? "compact_from_checkpoint"
                       : m.resume_mode == "visible_history_resume" ? "visible_history_from_checkpoint"
                                                                   : "restore_checkpoint_native";
  }
  if (m.context_action == "restore_checkpoint_native") m.resume_mode = "native_resume";
  else if (m.context_action == "compact_from_checkpoint") m.resume_mode = "compact_resume";
  else if (m.context_action == "visible_history_from_checkpoint") m.resume_mode = "visible_history_resume";
  else if (m.context_action == "fresh_start") m.resume_mode = "fresh_start";
}

// The "/image" commands: a prompt is needed, the product module only, and the image API turn
// runs here; false when the message was answered here.
http::Task<bool> turns_image_command(std::shared_ptr<ChatSocket> s, UserMessage& m) {
  m.image_command = is_image_command(m.text);
  m.image_prompt = _extract_image_prompt(m.text);
  if (m.image_command && !m.image_prompt) {
    s->send("error", "请输入图片生成提示词，例如 /image 海报设计草图");
    co_return false;
  }
  if (!m.image_prompt) co_return true;
  if (m.module != "product") {
    s->send("error", "图片生成功能当前仅在产品管理中开放");
    co_return false;
  }
  if (m.image_mode == "image_api") {
    co_await turns_image_api(s, m.window_id, m.text, *m.image_prompt, m.attachments, m.image_count, m.queue_item_id);
    co_return false;
  }
  const std::optional<std::string> provider = m.meta.id.empty() ? std::nullopt : std::optional<std::string>(m.meta.id);
  auto [supported, reason] = _provider_supports_codex_imagegen(provider);
  if (!supported) {
    s->send("error", reason);
    co_return false;
  }
  co_return true;
}

// For a frame from the send queue: the frame the client sends again once the user decided.
ojson turns_pending_payload(const UserMessage& m) {
  if (m.queue_item_id.empty()) return nullptr;
  ojson pending_payload = m.frame;
  pending_payload.erase("action");
  pending_payload["window_id"] = m.window_id;
  pending_payload["queue_item_id"] = m.queue_item_id;
  pending_payload["send_behavior"] = "dispatch_queued";
  return pending_payload;
}

// ---- The preparation (pool) ----

// The full message with attachments and mentions, the chat memory block, the context index
// and the anchor detail.
void turns_build_message(const UserMessage& m, Prepared& p) {
  std::string body = m.image_prompt ? _build_codex_imagegen_prompt(*m.image_prompt) : m.text;
  FullMessage full = build_full_message(m.dir, m.module, body, m.attachments, m.mentions);
  p.full_message = full.message;
  p.image_blocks = static_cast<int64_t>(full.image_count);
  try {
    p.memory_context = memory_service::build_chat_prompt_context(
        m.dir, {.module = m.module, .message = m.text, .related_issue_ids = m.related, .window_id = m.window_id},
        m.mentions, m.attachments);
    p.memory_hidden_text = compact_text(p.memory_context.value("text", ojson("")));
  } catch (const std::exception& e) {
    chat_turns_log()->warn("the chat memory of window {} was not built: {}", m.window_id, e.what());
    p.memory_context = ojson::object();
  }
  int64_t count = window_manager().conversations().conversations_total(m.dir, m.module, m.window_id);
  p.context_index = m.index_given ? std::optional<int64_t>(std::clamp<int64_t>(*m.index_given, 0, count)) : count;
  if (!m.anchor_label.empty())
    p.anchor_detail = "本次从 " + m.anchor_label + " 继续，只带入该消息及之前的上下文，不包含后续消息。";
}

// The resume mode: the explicit one, else the resume policy's for the window's resume state;
// false when the policy leaves the choice to the user.
bool turns_choose_resume_mode(const UserMessage& m, Prepared& p) {
  p.explicit_mode =
      turns_in(m.resume_mode, {"native_resume", "compact_resume", "visible_history_resume", "fresh_start"});
  if (p.explicit_mode) {
    p.mode = m.resume_mode;
    return true;
  }
  WindowManager& wm = window_manager();
  ojson state = wm.sessions().get_context_resume_state(m.dir, m.module, m.window_id);
  bool interrupted = state.value("pending", false);
  std::string preference = compact_text(state.value("preference", ojson("")));
  ResumePolicyDecision decision = decide_resume_policy(interrupted, preference, true, m.meta.type, m.meta.model);
  if (!decision.requires_choice) {
    p.mode = decision.resume_mode == "normal" ? "" : decision.resume_mode;
    return true;
  }
  ojson snapshot = wm.checkpoints().get_context_state_snapshot(m.dir, m.module, m.window_id, m.meta.id);
  ojson data{{"window_id", m.window_id},
             {"reason", compact_text(state.value("reason", ojson(""))).empty()
                            ? "interrupted"
                            : compact_text(state.value("reason", ojson("")))},
             {"currentBranch", snapshot.value("currentBranch", ojson(nullptr))},
             {"availableCheckpoints", snapshot.value("availableCheckpoints", ojson::array())},
             {"recommendedAction", "compact_from_checkpoint"}};
  if (!m.queue_item_id.empty()) {
    data["queue_item_id"] = m.queue_item_id;
    data["pending_payload"] = m.pending_payload;
  }
  for (auto& [k, v] : decision.payload.items()) data[k] = v;
  p.stop = Prepared::Stop::choice_required;
  p.stop_data = std::move(data);
  return false;
}

// The resume checkpoint, for the meta's provider; false when a checkpoint action finds it gone
// or a native restore cannot use it.
bool turns_check_checkpoint(const UserMessage& m, Prepared& p, ResumeContext& c) {
  WindowManager& wm = window_manager();
  if (!m.checkpoint_id.empty())
    c.checkpoint = wm.checkpoints().get_context_checkpoint(m.dir, m.module, m.window_id, m.checkpoint_id, m.meta.id);
  const bool checkpoint_action = turns_in(
      m.context_action, {"restore_checkpoint_native", "compact_from_checkpoint", "visible_history_from_checkpoint"});
  if (checkpoint_action && !c.checkpoint) {
    p.stop = Prepared::Stop::checkpoint_gone;
    return false;
  }
  if (m.context_action != "restore_checkpoint_native" || !c.checkpoint) return true;
  ojson compat = checkpoint_native_compatibility(*c.checkpoint, m.meta.id);
  if (compat.value("can_native_restore", false)) return true;
  std::string reason = compact_text(compat.value("compatibility_reason", ojson("")));
  p.stop = Prepared::Stop::checkpoint_not_native;
  p.stop_data = {{"message", reason.empty() ? "该检查点不能跨 CLI 原生恢复，请改用摘要或可见历史继续。" : reason},
                 {"window_id", m.window_id},
                 {"checkpoint_id", m.checkpoint_id},
                 {"recommended_actions", {"compact_from_checkpoint", "visible_history_from_checkpoint"}},
                 {"recoverable", true}};
  return false;
}

// The summary context of a compact or visible-history resume, in front of the budget prompt.
void turns_add_summary_context(const UserMessage& m, const Prepared& p, ResumeContext& c) {
  WindowManager& wm = window_manager();
  if (p.mode == "compact_resume") {
    c.compact_context =
        c.checkpoint ? compact_text(c.checkpoint->value("capsule", ojson("")))
                     : wm.payloads().build_context_capsule(m.dir, m.module, m.window_id, 12, 10000, p.context_index);
    if (!c.compact_context.empty()) c.budget_prompt = c.compact_context + "\n\n" + c.budget_prompt;
  } else if (p.mode == "visible_history_resume") {
    c.visible_context = c.checkpoint ? compact_text(c.checkpoint->value("visible_history_context", ojson("")))
                                     : wm.payloads().build_visible_history_context(m.dir, m.module, m.window_id, 80,
                                                                                   30000, p.context_index);
    if (!c.visible_context.empty()) c.budget_prompt = c.visible_context + "\n\n" + c.budget_prompt;
  }
}

// Where the hidden context a budget warning speaks of comes from.
struct HiddenContextRef {
  std::string source;
  ojson checkpoint_id;
  std::string checkpoint_label;
};

ojson turns_budget_notice(const std::string& wid, const ResumeRiskEstimate& risk, const HiddenContextRef& ref) {
  return {{"window_id", wid},
          {"severity", risk.severity},
          {"message", risk.message},
          {"estimatedHiddenContextCostUsd", risk.estimated_cost_usd},
          {"estimatedHiddenContextTokens", risk.estimated_tokens},
          {"triggers", risk.triggers},
          {"hiddenContextSource", ref.source},
          {"checkpointId", ref.checkpoint_id},
          {"checkpointLabel", ref.checkpoint_label},
          {"tokenNoticeThreshold", NATIVE_RESUME_CONTEXT_NOTICE_TOKEN_THRESHOLD},
          {"tokenConfirmThreshold", NATIVE_RESUME_CONTEXT_CONFIRM_TOKEN_THRESHOLD},
          {"tokenStrongConfirmThreshold", NATIVE_RESUME_CONTEXT_STRONG_CONFIRM_TOKEN_THRESHOLD}};
}

// A hidden-context risk that needs confirmation makes the budget need it, with the risk's
// figures in its payload.
void turns_add_resume_risk(BudgetDecision& budget, const ResumeRiskEstimate& risk, const HiddenContextRef& ref) {
  ojson& payload = budget.payload;
  budget.requires_confirmation = true;
  payload["resumeRisk"] = true;
  payload["hiddenContextRisk"] = true;
  payload["riskSeverity"] = risk.severity;
  payload["requiresConfirmation"] = true;
  payload["checkpointId"] = ref.checkpoint_id;
  payload["checkpointLabel"] = ref.checkpoint_label;
  payload["hiddenContextSource"] = ref.source;
  payload["estimatedHiddenContextCostUsd"] = risk.estimated_cost_usd;
  payload["estimatedHiddenContextTokens"] = risk.estimated_tokens;
  payload["tokenNoticeThreshold"] = NATIVE_RESUME_CONTEXT_NOTICE_TOKEN_THRESHOLD;
  payload["tokenConfirmThreshold"] = NATIVE_RESUME_CONTEXT_CONFIRM_TOKEN_THRESHOLD;
  payload["tokenStrongConfirmThreshold"] = NATIVE_RESUME_CONTEXT_STRONG_CONFIRM_TOKEN_THRESHOLD;
  payload["estimatedCostUsd"] = std::max(payload.value("estimatedCostUsd", 0.0), risk.estimated_cost_usd);
  payload["message"] = risk.message;
  ojson triggers = payload.value("triggers", ojson::array());
  for (const auto& trig : risk.triggers)
    if (std::find(triggers.begin(), triggers.end(), ojson(trig)) == triggers.end()) triggers.push_back(trig);
  payload["triggers"] = triggers;
}

// The budget of the turn with its hidden-context risk: a medium risk is announced, a decision
// that needs confirmation stops an unconfirmed message; false when it stopped.
bool turns_check_budget(const UserMessage& m, Prepared& p, ResumeContext& c) {
  WindowManager& wm = window_manager();
  c.saved_native = wm.sessions().has_native_resume_context(m.dir, m.module, m.window_id, m.meta.id);
  ResumeRiskEstimate risk;
  const bool checkpoint_risk = m.context_action == "restore_checkpoint_native" && c.checkpoint;
  if (checkpoint_risk) {
    risk = assess_checkpoint_resume_budget_risk(*c.checkpoint, m.meta.model);
  } else {
    bool native = !turns_is_summary_mode(p.mode) && c.saved_native;
    risk = assess_native_resume_budget_risk(wm.conversations().load_conversations(m.dir, m.module, m.window_id),
                                            m.meta.model, BUDGET_CONFIRMATION_THRESHOLD_USD, native);
  }
  TurnBudgetRequest request{.model = m.meta.model,
                            .provider = m.meta.type,
                            .system_prompt = c.budget_prompt,
                            .message = p.full_message,
                            .resume_mode = p.mode.empty() ? "normal" : p.mode,
                            .resume_risk = risk.requires_confirmation,
                            .image_count = p.image_blocks};
  BudgetDecision budget = estimate_turn_budget(request);
  const HiddenContextRef ref{
      .source = checkpoint_risk ? "checkpoint_native_session" : "current_native_session",
      .checkpoint_id = c.checkpoint ? ojson(m.checkpoint_id) : ojson(nullptr),
      .checkpoint_label = c.checkpoint ? compact_text(c.checkpoint->value("label", ojson(""))) : ""};
  if (risk.severity == "medium" && !risk.requires_confirmation)
    p.budget_notice = turns_budget_notice(m.window_id, risk, ref);
  if (risk.requires_confirmation) turns_add_resume_risk(budget, risk, ref);
  ojson& payload = budget.payload;
  if (p.mode == "visible_history_resume" && !c.visible_context.empty()) {
    payload["hiddenContextSource"] = "visible_history_context";
    if (budget.requires_confirmation) {
      char cost[32];
      std::snprintf(cost, sizeof cost, "%.2f", payload.value("estimatedCostUsd", 0.0));
      payload["message"] = std::string("本轮会注入 Quorvanel 可见完整历史。它不会恢复隐藏 CLI session，但可见历史本身预计费用约 $") +
                           cost + "。";
    }
  }
  if (!budget.requires_confirmation || m.budget_confirmed) return true;
  ojson data{{"window_id", m.window_id},
             {"canCompactResume",
              (risk.requires_confirmation || p.mode == "visible_history_resume") && p.mode != "compact_resume"},
             {"checkpointId", ref.checkpoint_id},
             {"checkpointLabel", ref.checkpoint_label}};
  if (!m.queue_item_id.empty()) {
    data["queue_item_id"] = m.queue_item_id;
    data["pending_payload"] = m.pending_payload;
  }
  for (auto& [k, v] : payload.items()) data[k] = v;
  p.stop = Prepared::Stop::budget_confirmation;
  p.stop_data = std::move(data);
  return false;
}

// The context-injection audit of what the turn carries (ws_context_audit.h).
ojson turns_context_audit(const UserMessage& m, const Prepared& p, const ResumeContext& c) {
  bool live = false;
  if (auto r = window_manager().runners().get_runner_runtime(m.project_id, m.module, m.window_id))
    live = r->is_process_alive();
  bool native_available = p.mode == "native_resume" || (!turns_is_summary_mode(p.mode) && (live || c.saved_native));
  ChatContextAuditInput audit;
  audit.effective_resume_mode = p.mode;
  audit.context_action = m.context_action;
  if (c.checkpoint) audit.selected_checkpoint = *c.checkpoint;
  audit.compact_context = c.compact_context;
  audit.visible_history_context = c.visible_context;
  audit.memory_context = p.memory_context;
  audit.memory_hidden_text = p.memory_hidden_text;
  audit.attachments = m.attachments;
  audit.mentions = m.mentions;
  audit.related_issue_ids = m.related;
  audit.image_count = p.image_blocks;
  audit.native_context_available = native_available;
  audit.normal_context_detail = live             ? "复用当前活跃 CLI 运行上下文"
                                : c.saved_native ? "恢复当前 provider 保存的 CLI 原生 session"
                                                 : "未检测到可恢复 CLI session，本轮只带当前消息和显式上下文";
  return build_chat_context_audit(audit);
}

// Everything the message needs before it is stored, read from the project: one pool job that
// may stop the message (resume choice, checkpoint, budget).
Prepared turns_prepare(const ChatSocket& s, const UserMessage& m) {
  Prepared p;
  p.meta = m.meta;
  turns_build_message(m, p);
  const bool plan_wish = turns_is_plan_text(p.full_message);
  if (!turns_choose_resume_mode(m, p)) return p;
  ResumeContext c;
  c.budget_prompt = s.endpoint().system_prompt(m.dir, plan_wish);
  if (!p.memory_hidden_text.empty()) c.budget_prompt = p.memory_hidden_text + "\n\n" + c.budget_prompt;
  if (!turns_check_checkpoint(m, p, c)) return p;
  turns_add_summary_context(m, p, c);
  if (!turns_check_budget(m, p, c)) return p;
  p.audit = turns_context_audit(m, p, c);
  return p;
}

// ---- After the preparation (loop) ----

// A preparation that stopped the message is answered (a queued item pauses); true then.
bool turns_stopped_by_preparation(ChatSocket& s, const UserMessage& m, const Prepared& prepared) {
  switch (prepared.stop) {
    case Prepared::Stop::choice_required:
      s.send("context_resume_choice_required", prepared.stop_data);
      if (!m.queue_item_id.empty())
        queue_mark_status(s, m.window_id, m.queue_item_id, "paused", "context_choice_required");
      return true;
    case Prepared::Stop::checkpoint_gone:
      s.send_error(m.window_id, "选择的上下文检查点已不可用，请重新选择上下文方式。", {{"recoverable", true}});
      return true;
    case Prepared::Stop::checkpoint_not_native:
      s.send("error", prepared.stop_data);
      return true;
    case Prepared::Stop::budget_confirmation:
      s.send("budget_confirmation_required", prepared.stop_data);
      if (!m.queue_item_id.empty())
        queue_mark_status(s, m.window_id, m.queue_item_id, "paused", "budget_confirmation_required");
      return true;
    case Prepared::Stop::none:
      break;
  }
  return false;
}

// (pool) The resume decision applied, the user message stored and its explicit memory signal
// written: the window's context state, the stored message and the signal.
std::tuple<ojson, ojson, ojson> turns_commit_message(const UserMessage& m, const Prepared& prepared) {
  WindowManager& wm = window_manager();
  if (prepared.explicit_mode) {
    wm.sessions().clear_context_resume_pending(m.dir, m.module, m.window_id);
    if (m.remember) wm.sessions().set_resume_context_preference(m.dir, m.module, m.window_id, prepared.mode);
  }
  ojson state = wm.checkpoints().get_context_state_snapshot(m.dir, m.module, m.window_id, m.meta.id);
  if (m.already_stored) return {state, nullptr, nullptr};
  ojson message{{"role", "user"}, {"content", m.text}, {"attachments", m.attachments}};
  if (m.image_command) message["image_generation_mode"] = m.image_mode;
  if (!m.mentions.empty()) message["mentions"] = m.mentions;
  if (!m.related.empty()) message["related_issue_ids"] = m.related;
  ojson stored = wm.conversations().save_conversation(m.dir, m.module, m.window_id, std::move(message));
  ojson signal = nullptr;
  try {
    signal = memory_service::write_from_signal(m.dir, m.text);
  } catch (const std::exception& e) {
    chat_turns_log()->warn("the memory signal of window {} failed: {}", m.window_id, e.what());
  }
  return {state, stored, signal};
}

// The memory the user's words asked for, announced; the window notes whether there was any
// (the turn's end then extracts none).
void turns_announce_memory_signal(ChatSocket& s, const std::string& wid, const ojson& signal) {
  bool signal_hit = false;
  if (signal.is_object()) {
    ojson data{{"window_id", wid},
               {"signal_type", signal.value("signal_type", ojson(nullptr))},
               {"risk_level", signal.value("risk_level", ojson(nullptr))},
               {"entry", signal.value("entry", ojson(nullptr))}};
    if (signal.value("written", false)) {
      s.send("memory_captured", data);
      signal_hit = true;
    }
    if (signal.value("needs_confirmation", false)) {
      s.send("memory_pending_confirmation", data);
      signal_hit = true;
    }
  }
  if (signal_hit) s.window_mem_signal_hit.insert(wid);
  else s.window_mem_signal_hit.erase(wid);
}

http::Task<void> turns_store_user_message(std::shared_ptr<ChatSocket> s, const UserMessage& m,
                                          const Prepared& prepared) {
  auto commit = [&] { return turns_commit_message(m, prepared); };
  auto [state, stored, signal] = co_await http::run_blocking(commit);
  s->send("context_state_updated", {{"window_id", m.window_id}, {"context_state", state}});
  if (m.already_stored) {
    // Stored and shown as its first send task began; its memory signal was written then too.
    queue_remove_after_send(*s, m.window_id, m.queue_item_id);
    co_return;
  }
  stored["window_id"] = m.window_id;
  s->send("user_message", stored);
  queue_remove_after_send(*s, m.window_id, m.queue_item_id);
  turns_announce_memory_signal(*s, m.window_id, signal);
}

// The text stays the window's last user message unless it is only a continuation word; the
// related issue ids are kept for the turn's end.
void turns_remember_message(ChatSocket& s, const UserMessage& m) {
  std::string lowered = to_lower(trim(m.text));
  if (!turns_in(lowered, {"嗯", "好", "对", "是", "继续", "y", "go", "ok", "yes", "continue"}))
    s.window_last_user_message[m.window_id] = m.text;
  if (!m.related.empty()) s.window_last_related_issue_ids[m.window_id] = m.related;
}

// What the turn carries: its memory entries and the context-injection audit.
void turns_announce_context(ChatSocket& s, const UserMessage& m, const Prepared& prepared) {
  ojson entries = prepared.memory_context.value("entries", ojson::array());
  if (entries.is_array() && !entries.empty()) {
    s.send("memory_injection",
           {{"window_id", m.window_id},
            {"module", m.module},
            {"source", "chat"},
            {"count", prepared.memory_context.value("count", static_cast<int64_t>(entries.size()))},
            {"content_length", prepared.memory_context.value(
                                   "content_length", static_cast<int64_t>(prepared.memory_hidden_text.size()))},
            {"entries", entries}});
  }
  ojson injection = prepared.audit.is_object() ? prepared.audit : ojson::object();
  injection["window_id"] = m.window_id;
  injection["module"] = m.module;
  s.send("context_injection", std::move(injection));
}

// The values of the message its send task works from.
std::shared_ptr<TurnRequest> turns_request(const UserMessage& m, const Prepared& prepared) {
  auto request = std::make_shared<TurnRequest>();
  request->window_id = m.window_id;
  request->text = m.text;
  request->full_message = prepared.full_message;
  request->memory_hidden_text = prepared.memory_hidden_text;
  request->provider_override = m.provider_override;
  request->resume_mode = prepared.mode;
  request->context_action = m.context_action;
  request->checkpoint_id = m.checkpoint_id;
  request->context_index = prepared.context_index;
  request->anchor_label = m.anchor_label;
  request->anchor_detail = prepared.anchor_detail;
  request->related_issue_ids = m.related;
  request->send_behavior = m.send_behavior;
  request->image_count = prepared.image_blocks;
  request->memory_context = prepared.memory_context;
  request->attachments = m.attachments;
  request->mentions = m.mentions;
  request->frame = m.frame;
  request->force_restart = turns_is_summary_mode(prepared.mode) ||
                           turns_in(m.context_action, {"restore_checkpoint_native", "compact_from_checkpoint",
                                                       "visible_history_from_checkpoint", "fresh_start"});
  return request;
}

}  // namespace

std::function<std::string(const fs::path&, bool)> chat_module_system_prompt(std::string_view module) {
  if (module == "product") return [](const fs::path& d, bool plan) { return build_product_system_prompt(d, plan); };
  if (module == "qa") return [](const fs::path& d, bool plan) { return build_assistant_system_prompt(d, plan); };
  if (module == "issue_chat") return [](const fs::path& d, bool plan) { return build_issue_system_prompt(d, plan); };
  if (module == "testing_chat") return [](const fs::path& d, bool plan) { return build_testing_system_prompt(d, plan); };
  if (module == "uat_chat") return [](const fs::path& d, bool plan) { return build_uat_system_prompt(d, plan); };
  return [](const fs::path& d, bool plan) { return _maybe_append_plan_prompt("你是项目助手。", plan, d); };
}

http::Task<void> handle_user_message(std::shared_ptr<ChatSocket> s, ojson frame) {
  UserMessage m = turns_read_frame(*s, std::move(frame));
  co_await turns_resolve_window(s, m);
  if (m.window_id.empty()) co_return;
  co_await turns_load_provider_meta(m);
  if (!m.history_item.empty()) {
    if (!co_await turns_apply_history_item(s, m)) co_return;
  }
  if (co_await turns_queue_behind_running_turn(*s, m)) co_return;
  m.already_stored = !m.queue_item_id.empty() && queue_item_stored(*s, m.window_id, m.queue_item_id);
  turns_settle_context_action(m);
  if (!co_await turns_image_command(s, m)) co_return;
  m.pending_payload = turns_pending_payload(m);
  auto prepare = [&] { return turns_prepare(*s, m); };
  Prepared prepared = co_await http::run_blocking(prepare);
  if (turns_stopped_by_preparation(*s, m, prepared)) co_return;
  if (prepared.budget_notice.is_object()) s->send("budget_risk_notice", prepared.budget_notice);
  co_await turns_store_user_message(s, m, prepared);
  turns_remember_message(*s, m);
  turns_announce_context(*s, m, prepared);
  turns_mark_sending(*s, m.window_id);
  http::spawn(turns_send_task(s, turns_request(m, prepared)));
}

}  // namespace quorvanel
