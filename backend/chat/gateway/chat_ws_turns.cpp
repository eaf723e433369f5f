#include "backend/chat/gateway/chat_ws_turns.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "backend/agents/agent_runner.h"
#include "backend/chat/gateway/chat_ws_socket.h"
#include "backend/chat/gateway/ws_context_audit.h"
#include "backend/chat/gateway/ws_message_prep.h"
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
#include "backend/foundation/memory/memory_service.h"
#include "backend/product/product_stage_service.h"
#include "backend/chat/session_history_service.h"
#include "backend/chat/window_constants.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/product_data.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/design_matcher.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/random_id.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> chat_turns_log() {
  static auto logger = get_logger("chat.turns");
  return logger;
}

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
    if (!message.empty() && message[0].is_object()) text = chat_frame_text(message[0].value("text", ojson("")));
  } else {
    text = chat_frame_text(message);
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
    if (!out.empty() && out[0].is_object()) out[0]["text"] = strip(chat_frame_text(out[0].value("text", ojson(""))));
    return out;
  }
  return strip(chat_frame_text(message));
}

void turns_copy_design(const fs::path& dir, const std::string& project_id, const std::string& window_id) {
  if (fs::exists(dir / "DESIGN.md")) return;
  ojson stages = product_stage_service().load_stages(dir, window_id);
  if (stages.value("current_stage", int64_t{0}) < 5) return;
  std::string description;
  if (auto summary = product_data::load_product_summary(dir); summary && summary->is_object())
    description = trim(chat_frame_text(summary->value("product_name", ojson(""))) + " " +
                       chat_frame_text(summary->value("description", ojson(""))));
  if (description.empty()) {
    if (auto entry = project_data::get_project(project_id); entry && entry->is_object())
      description = trim(chat_frame_text(entry->value("name", ojson(""))) + " " +
                         chat_frame_text(entry->value("description", ojson(""))));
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
  std::shared_ptr<AgentRunner> runner;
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
          {"permission_mode", permission ? ojson(*permission) : ojson(nullptr)},
          {"wants_plan", plan_wish},
          {"resume_checkpoint_id", t.checkpoint_id},
          {"original_resume_mode", t.resume_mode},
          {"original_context_action", t.context_action},
          {"message_index_before_send", t.context_index ? ojson(*t.context_index) : ojson(nullptr)},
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

// The provider of the turn: the override, else for a plan turn the window's recorded one.
http::Task<std::optional<std::string>> turns_turn_provider(const ChatSocket& s, const TurnRequest& t, bool plan_wish) {
  std::optional<std::string> plan_provider;
  if (plan_wish) {
    auto pp = [&] { return window_manager().get_window_provider_instance_id(s.project_dir(), s.module(), t.window_id); };
    plan_provider = co_await http::run_blocking(pp);
  }
  co_return t.provider_override ? t.provider_override : plan_provider;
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

// (pool) The window's live runner: stopped when its plan mode is not the turn's or the context
// switch forces a restart (leaving plan mode also drops its session for a visible summary),
// else pointed at this socket's handler.
SendStart turns_look_up_runner(const ChatSocket& s, const TurnRequest& t, const TurnSend& send) {
  WindowManager& wm = window_manager();
  const std::string& wid = t.window_id;
  SendStart out;
  out.runner = wm.get_runner(s.project_id(), s.module(), wid, s.project_dir(), send.plan_wish);
  if (!out.runner) return out;
  bool in_plan = out.runner->_permission_mode() == "plan";
  if ((send.plan_wish && !in_plan) || (!send.plan_wish && in_plan) || t.force_restart) {
    auto old_provider = out.runner->provider_instance_id();
    wm.deactivate_window(s.project_id(), s.module(), wid, "inactive", t.context_index);
    out.restarted = true;
    if (!send.plan_wish && in_plan) {
      out.leaving_plan = true;
      wm.clear_window_session(s.project_dir(), s.module(), wid, old_provider.value_or(""));
      wm.mark_plan_summary_context_branch(s.project_dir(), s.module(), wid, old_provider.value_or(""),
                                          "plan_mode_exit",
                                          "已从规划模式切回普通对话；为避免恢复规划权限 session，后续用可见摘要接续。");
    }
    out.runner.reset();
  } else if (auto entry = wm._registered(RunnerRegistryMixin::_runner_key(s.project_id(), s.module(), wid));
             entry && entry->callbacks && entry->runner == out.runner) {
    entry->callbacks->set(send.handler, [] { return false; });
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
  system_memory = plan_exit_context;
  if (!t.memory_hidden_text.empty()) system_memory += (system_memory.empty() ? "" : "\n\n") + t.memory_hidden_text;
  std::optional<std::string> provider = co_await turns_turn_provider(*s, t, send.plan_wish);
  s->window_context_overflow_fallbacks[wid] = turns_fallback_record(
      t, send.memory_due ? _prepend_hidden_text_to_message(send.message, t.memory_hidden_text) : send.message,
      system_memory, provider.value_or(""), s->endpoint().allowed_tools, send.permission, send.plan_wish);
  WindowActivation activation = turns_activation(*s, t, send.handler, system_prompt, send.permission, provider);
  auto activate = [&] {
    WindowManager& wm = window_manager();
    wm.activate_window(activation);
    auto live = wm.get_runner(s->project_id(), s->module(), wid);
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
      return window_manager().build_context_summary(s->project_dir(), s->module(), wid, 20, 8000, t.context_index);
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
http::Task<void> turns_send_to_runner(std::shared_ptr<ChatSocket> s, const TurnRequest& t, const TurnSend& send,
                                      ojson to_send) {
  const std::string& wid = t.window_id;
  auto held = co_await send.lock->lock();
  if (!send.early_start) turns_start_turn(*s, wid);
  std::optional<std::string> provider = co_await turns_turn_provider(*s, t, send.plan_wish);
  if (!send.early_start)
    s->window_context_overflow_fallbacks[wid] = turns_fallback_record(
        t, to_send, "", provider.value_or(""), s->endpoint().allowed_tools, send.permission, send.plan_wish);
  std::string system_prompt = co_await turns_system_prompt(*s, send.plan_wish);
  WindowSend request{.activation = turns_activation(*s, t, send.handler, system_prompt, send.permission, provider),
                     .message = to_send,
                     .force_new = false,
                     .image_count = t.image_count};
  auto send_job = [&]() -> std::pair<std::optional<std::string>, ojson> {
    WindowManager& wm = window_manager();
    auto title = wm.send_message_nowait(request);
    auto state = wm.get_context_state_snapshot(s->project_dir(), s->module(), wid,
                                               turns_provider_meta(s->project_dir(), s->module(), std::nullopt).id);
    return {title, state};
  };
  auto [title, state] = co_await http::run_blocking(send_job);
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
  s.send("error", what);
  if (pending == 0) {
    s.send("agent_end", {{"window_id", wid}, {"reason", "error"}});
    queue_dispatch_after_turn(s, wid, "error");
  }
}

http::Task<void> turns_send_task(std::shared_ptr<ChatSocket> s, std::shared_ptr<TurnRequest> t) {
  const std::string wid = t->window_id;
  try {
    if (s->endpoint().allowed_tools.empty()) {
      s->send("error", "当前增强模式状态不允许操作，请先完成确认步骤");
      co_return;
    }
    if (s->module() == "product") co_await turns_take_product_snapshot(s, wid);
    TurnSend send;
    co_await turns_begin_send(s, *t, send);
    co_await turns_bind_runner(s, *t, send);
    const bool busy = !send.early_start && runner_is_busy(send.runner);
    ojson to_send = send.memory_due ? _prepend_hidden_text_to_message(send.message, t->memory_hidden_text) : send.message;
    if (busy && t->send_behavior != "interrupt_and_send") {
      queue_enqueue(*s, wid, t->frame);
      co_return;
    }
    if (busy) co_await turns_interrupt_and_send(s, *t, send, to_send);
    else co_await turns_send_to_runner(s, *t, send, to_send);
  } catch (const std::exception& e) {
    turns_send_failed(*s, wid, e.what());
  }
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
      return window_manager().save_conversation(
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
    std::string model = chat_frame_text(result.value("model", ojson("")));
    std::string content = std::string("图片 API 已完成") + (result.value("mode", "") == "edit" ? "改图/参考图" : "文生图") +
                          "，模型：" + (model.empty() ? "unknown" : model) + "。\n\n";
    for (const auto& f : files) content += "- `" + chat_frame_text(f.value("path", ojson(""))) + "`\n";
    content = trim(content);
    auto answer = [&] {
      return window_manager().save_conversation(s->project_dir(), s->module(), wid,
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

}  // namespace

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

std::function<std::string(const fs::path&, bool)> chat_module_system_prompt(std::string_view module) {
  if (module == "product") return [](const fs::path& d, bool plan) { return build_product_system_prompt(d, plan); };
  if (module == "qa") return [](const fs::path& d, bool plan) { return build_assistant_system_prompt(d, plan); };
  if (module == "issue_chat") return [](const fs::path& d, bool plan) { return build_issue_system_prompt(d, plan); };
  if (module == "testing_chat") return [](const fs::path& d, bool plan) { return build_testing_system_prompt(d, plan); };
  return [](const fs::path& d, bool plan) { return _maybe_append_plan_prompt("你是项目助手。", plan, d); };
}

http::Task<void> handle_user_message(std::shared_ptr<ChatSocket> s, ojson frame) {
  WindowManager& wm = window_manager();
  const fs::path dir = s->project_dir();
  const std::string module = s->module();
  const std::string project_id = s->project_id();
  const std::string text = chat_frame_field(frame, "message");
  std::string wid = chat_frame_field(frame, "window_id");

  // 1. The window.
  if (wid.empty()) {
    auto pick = [&]() -> std::pair<std::string, ojson> {
      ojson list = wm.list_windows(dir, module);
      if (auto a = list.find("active_window_id"); a != list.end() && a->is_string() && !a->get<std::string>().empty())
        return {a->get<std::string>(), nullptr};
      for (const auto& w : list.value("windows", ojson::array())) return {w.value("id", ""), nullptr};
      ojson window = wm.create_window(dir, module);
      return {window.value("id", ""), window};
    };
    auto [picked, created] = co_await http::run_blocking(pick);
    wid = picked;
    if (created.is_object()) {
      auto ctx = [&] { return wm.get_context_state_snapshot(dir, module, wid, turns_provider_meta(dir, module, {}).id); };
      ojson context_state = co_await http::run_blocking(ctx);
      s->send("window_created", {{"window", created}});
      s->send("window_switched", {{"window_id", wid},
                                  {"conversations", ojson::array()},
                                  {"total", 0},
                                  {"limit", 20},
                                  {"offset", 0},
                                  {"context_state", context_state}});
    }
  }
  if (wid.empty()) co_return;

  ojson attachments = frame.contains("attachments") && frame["attachments"].is_array() ? frame["attachments"] : ojson::array();
  ojson mentions = frame.contains("mentions") && frame["mentions"].is_array() ? frame["mentions"] : ojson::array();
  std::vector<std::string> related;
  if (auto it = frame.find("related_issue_ids"); it != frame.end() && it->is_array()) {
    for (const auto& v : *it) {
      std::string id = trim(chat_frame_text(v));
      if (!id.empty() && std::find(related.begin(), related.end(), id) == related.end()) related.push_back(id);
    }
  }
  std::string image_mode_text = chat_frame_field(frame, "image_generation_mode");
  const std::string image_mode = _normalize_image_generation_mode(std::string_view(image_mode_text));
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
  image_count = std::clamp<int64_t>(image_count, 1, 4);
  std::string mode_text = chat_frame_field(frame, "resume_context_mode");
  if (mode_text.empty()) mode_text = chat_frame_field(frame, "resume_context_decision");
  std::string resume_mode = normalize_resume_mode(std::string_view(mode_text));
  std::string checkpoint_id = chat_frame_field(frame, "resume_checkpoint_id");
  const std::string history_item = chat_frame_field(frame, "resume_history_item_id");
  std::string action_text = chat_frame_field(frame, "context_action");
  std::string context_action = normalize_context_action(std::string_view(action_text));
  const bool budget_confirmed = frame.value("budget_confirmed", ojson(false)) == ojson(true);
  const bool remember = frame.value("remember_resume_context", ojson(false)) == ojson(true);
  const std::string send_behavior = normalize_send_behavior(frame.value("send_behavior", ojson(nullptr)));
  const std::string queue_item_id = chat_frame_field(frame, "queue_item_id");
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
  std::string anchor_label(utf8_prefix(trim(chat_frame_field(frame, "context_anchor_label")), 80));
  std::optional<std::string> provider_override;

  auto meta_job = [&] { return turns_provider_meta(dir, module, provider_override); };
  ProviderMeta meta = co_await http::run_blocking(meta_job);

  // 2. A context history item.
  if (!history_item.empty()) {
    auto resolve = [&]() -> std::pair<int, std::string> {
      auto item = resolve_history_item(dir, history_item, meta.id);
      if (!item) return {1, ""};
      auto [hmode, haction] = action_for_history_context_action(context_action);
      if (!hmode.empty() && !haction.empty()) {
        resume_mode = hmode;
        context_action = haction;
      }
      std::optional<ojson> checkpoint;
      ojson source_checkpoint = item->value("checkpoint", ojson(nullptr));
      std::string source_module = chat_frame_text(item->value("module", ojson("")));
      std::string source_window = chat_frame_text(item->value("window_id", ojson("")));
      if (source_checkpoint.is_object()) {
        if (context_action == "switch_provider_restore_history_native") {
          std::string p = chat_frame_text(source_checkpoint.value("provider_instance_id", ojson("")));
          if (!p.empty()) provider_override = p;
        }
        ProviderMeta m = turns_provider_meta(dir, module, provider_override);
        checkpoint = wm.import_context_checkpoint_for_window(dir, module, wid, source_checkpoint, source_module,
                                                             source_window, m.id);
      } else if (!source_window.empty()) {
        checkpoint = wm.create_visible_history_checkpoint_for_window(dir, module, wid, source_module, source_window,
                                                                     meta.id, "可见历史上下文");
      }
      std::string id;
      if (checkpoint && checkpoint->is_object()) {
        id = chat_frame_text(checkpoint->value("id", ojson("")));
        if (id.empty()) id = chat_frame_text(checkpoint->value("checkpoint_id", ojson("")));
      }
      if (id.empty()) return {2, ""};
      return {0, id};
    };
    auto [outcome, id] = co_await http::run_blocking(resolve);
    if (outcome == 1) {
      s->send_error(wid, "选择的上下文历史已不可用，请重新选择。", {{"recoverable", true}});
      co_return;
    }
    if (outcome == 2) {
      s->send_error(wid, "选择的上下文历史无法恢复，请改用新会话或重新选择。", {{"recoverable", true}});
      co_return;
    }
    checkpoint_id = id;
    if (provider_override) meta = co_await http::run_blocking(meta_job);
  }

  // 3. Queueing behind a running turn.
  if (send_behavior == "queue_after_current") {
    auto busy_job = [&] { return should_queue_running_turn(wm.get_runner(project_id, module, wid), meta.id); };
    if (co_await http::run_blocking(busy_job)) {
      queue_enqueue(*s, wid, frame);
      co_return;
    }
  }

  // 4. Context action and mode.
  if (!checkpoint_id.empty() && context_action == "continue_current") {
    context_action = resume_mode == "compact_resume"           ? "compact_from_checkpoint"
                     : resume_mode == "visible_history_resume" ? "visible_history_from_checkpoint"
                                                               : "restore_checkpoint_native";
  }
  if (context_action == "restore_checkpoint_native") resume_mode = "native_resume";
  else if (context_action == "compact_from_checkpoint") resume_mode = "compact_resume";
  else if (context_action == "visible_history_from_checkpoint") resume_mode = "visible_history_resume";
  else if (context_action == "fresh_start") resume_mode = "fresh_start";

  // 5. Image commands.
  const bool image_command = is_image_command(text);
  const std::optional<std::string> image_prompt = _extract_image_prompt(text);
  if (image_command && !image_prompt) {
    s->send("error", "请输入图片生成提示词，例如 /image 海报设计草图");
    co_return;
  }
  if (image_prompt) {
    if (module != "product") {
      s->send("error", "图片生成功能当前仅在产品管理中开放");
      co_return;
    }
    if (image_mode == "image_api") {
      co_await turns_image_api(s, wid, text, *image_prompt, attachments, image_count, queue_item_id);
      co_return;
    }
    auto [supported, reason] = _provider_supports_codex_imagegen(meta.id.empty() ? std::nullopt
                                                                                 : std::optional<std::string>(meta.id));
    if (!supported) {
      s->send("error", reason);
      co_return;
    }
  }

  // 6 to 19 read files: one pool job.
  ojson pending_payload;
  if (!queue_item_id.empty()) {
    pending_payload = frame;
    pending_payload.erase("action");
    pending_payload["window_id"] = wid;
    pending_payload["queue_item_id"] = queue_item_id;
    pending_payload["send_behavior"] = "dispatch_queued";
  }
  auto prepare = [&]() -> Prepared {
    Prepared p;
    p.meta = meta;
    std::string body = image_prompt ? _build_codex_imagegen_prompt(*image_prompt) : text;
    FullMessage full = build_full_message(dir, module, body, attachments, mentions);
    p.full_message = full.message;
    p.image_blocks = static_cast<int64_t>(full.image_count);
    try {
      const nlohmann::json mentions_plain = mentions;
      const nlohmann::json attachments_plain = attachments;
      memory_service::ChatMemoryQuery query{.module = module,
                                            .message = text,
                                            .mentions = &mentions_plain,
                                            .attachments = &attachments_plain,
                                            .related_issue_ids = related,
                                            .window_id = wid};
      p.memory_context = memory_service::build_chat_prompt_context(dir, query);
      p.memory_hidden_text = chat_frame_text(p.memory_context.value("text", ojson("")));
    } catch (const std::exception& e) {
      chat_turns_log()->warn("the chat memory of window {} was not built: {}", wid, e.what());
      p.memory_context = ojson::object();
    }
    const bool plan_wish = turns_is_plan_text(p.full_message);
    int64_t count = wm.conversations_total(dir, module, wid);
    p.context_index = index_given ? std::optional<int64_t>(std::clamp<int64_t>(*index_given, 0, count)) : count;
    if (!anchor_label.empty())
      p.anchor_detail = "本次从 " + anchor_label + " 继续，只带入该消息及之前的上下文，不包含后续消息。";
    // 11. The resume choice.
    p.explicit_mode = turns_in(resume_mode, {"native_resume", "compact_resume", "visible_history_resume", "fresh_start"});
    if (p.explicit_mode) {
      p.mode = resume_mode;
    } else {
      ojson state = wm.get_context_resume_state(dir, module, wid);
      bool interrupted = state.value("pending", false);
      std::string preference = chat_frame_text(state.value("preference", ojson("")));
      ResumePolicyDecision decision = decide_resume_policy(interrupted, preference, true, meta.type, meta.model);
      if (decision.requires_choice) {
        ojson snapshot = wm.get_context_state_snapshot(dir, module, wid, meta.id);
        ojson data{{"window_id", wid},
                   {"reason", chat_frame_text(state.value("reason", ojson(""))).empty()
                                  ? "interrupted"
                                  : chat_frame_text(state.value("reason", ojson("")))},
                   {"currentBranch", snapshot.value("currentBranch", ojson(nullptr))},
                   {"availableCheckpoints", snapshot.value("availableCheckpoints", ojson::array())},
                   {"recommendedAction", "compact_from_checkpoint"}};
        if (!queue_item_id.empty()) {
          data["queue_item_id"] = queue_item_id;
          data["pending_payload"] = pending_payload;
        }
        for (auto& [k, v] : decision.payload.items()) data[k] = v;
        p.stop = Prepared::Stop::choice_required;
        p.stop_data = std::move(data);
        return p;
      }
      p.mode = decision.resume_mode == "normal" ? "" : decision.resume_mode;
    }
    // 12. The budget prompt.
    std::string budget_prompt = s->endpoint().system_prompt(dir, plan_wish);
    if (!p.memory_hidden_text.empty()) budget_prompt = p.memory_hidden_text + "\n\n" + budget_prompt;
    // 13. The checkpoint.
    std::optional<ojson> checkpoint;
    if (!checkpoint_id.empty()) checkpoint = wm.get_context_checkpoint(dir, module, wid, checkpoint_id, meta.id);
    const bool checkpoint_action =
        turns_in(context_action, {"restore_checkpoint_native", "compact_from_checkpoint", "visible_history_from_checkpoint"});
    if (checkpoint_action && !checkpoint) {
      p.stop = Prepared::Stop::checkpoint_gone;
      return p;
    }
    if (context_action == "restore_checkpoint_native" && checkpoint) {
      ojson compat = wm.checkpoint_native_compatibility(*checkpoint, meta.id);
      if (!compat.value("can_native_restore", false)) {
        std::string reason = chat_frame_text(compat.value("compatibility_reason", ojson("")));
        p.stop = Prepared::Stop::checkpoint_not_native;
        p.stop_data = {{"message", reason.empty() ? "该检查点不能跨 CLI 原生恢复，请改用摘要或可见历史继续。" : reason},
                       {"window_id", wid},
                       {"checkpoint_id", checkpoint_id},
                       {"recommended_actions", {"compact_from_checkpoint", "visible_history_from_checkpoint"}},
                       {"recoverable", true}};
        return p;
      }
    }
    // 14. Summary contexts.
    std::string compact_context, visible_context;
    if (p.mode == "compact_resume") {
      compact_context = checkpoint ? chat_frame_text(checkpoint->value("capsule", ojson("")))
                                   : wm.build_context_capsule(dir, module, wid, 12, 10000, p.context_index);
      if (!compact_context.empty()) budget_prompt = compact_context + "\n\n" + budget_prompt;
    } else if (p.mode == "visible_history_resume") {
      visible_context = checkpoint ? chat_frame_text(checkpoint->value("visible_history_context", ojson("")))
                                   : wm.build_visible_history_context(dir, module, wid, 80, 30000, p.context_index);
      if (!visible_context.empty()) budget_prompt = visible_context + "\n\n" + budget_prompt;
    }
    // 15. Hidden-context risk and the budget.
    const bool saved_native = wm.has_native_resume_context(dir, module, wid, meta.id);
    ResumeRiskEstimate risk;
    const bool checkpoint_risk = context_action == "restore_checkpoint_native" && checkpoint;
    if (checkpoint_risk) {
      risk = assess_checkpoint_resume_budget_risk(*checkpoint, meta.model);
    } else {
      bool native = !turns_is_summary_mode(p.mode) && saved_native;
      risk = assess_native_resume_budget_risk(wm.load_conversations(dir, module, wid), meta.model,
                                              BUDGET_CONFIRMATION_THRESHOLD_USD, native);
    }
    TurnBudgetRequest request{.model = meta.model,
                              .provider = meta.type,
                              .system_prompt = budget_prompt,
                              .message = p.full_message,
                              .resume_mode = p.mode.empty() ? "normal" : p.mode,
                              .resume_risk = risk.requires_confirmation,
                              .image_count = p.image_blocks};
    BudgetDecision budget = estimate_turn_budget(request);
    std::string checkpoint_label = checkpoint ? chat_frame_text(checkpoint->value("label", ojson(""))) : "";
    ojson checkpoint_ref = checkpoint ? ojson(checkpoint_id) : ojson(nullptr);
    std::string hidden_source = checkpoint_risk ? "checkpoint_native_session" : "current_native_session";
    if (risk.severity == "medium" && !risk.requires_confirmation) {
      p.budget_notice = {{"window_id", wid},
                         {"severity", risk.severity},
                         {"message", risk.message},
                         {"estimatedHiddenContextCostUsd", risk.estimated_cost_usd},
                         {"estimatedHiddenContextTokens", risk.estimated_tokens},
                         {"triggers", risk.triggers},
                         {"hiddenContextSource", hidden_source},
                         {"checkpointId", checkpoint_ref},
                         {"checkpointLabel", checkpoint_label},
                         {"tokenNoticeThreshold", NATIVE_RESUME_CONTEXT_NOTICE_TOKEN_THRESHOLD},
                         {"tokenConfirmThreshold", NATIVE_RESUME_CONTEXT_CONFIRM_TOKEN_THRESHOLD},
                         {"tokenStrongConfirmThreshold", NATIVE_RESUME_CONTEXT_STRONG_CONFIRM_TOKEN_THRESHOLD}};
    }
    ojson& payload = budget.payload;
    if (risk.requires_confirmation) {
      budget.requires_confirmation = true;
      payload["resumeRisk"] = true;
      payload["hiddenContextRisk"] = true;
      payload["riskSeverity"] = risk.severity;
      payload["requiresConfirmation"] = true;
      payload["checkpointId"] = checkpoint_ref;
      payload["checkpointLabel"] = checkpoint_label;
      payload["hiddenContextSource"] = hidden_source;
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
    if (p.mode == "visible_history_resume" && !visible_context.empty()) {
      payload["hiddenContextSource"] = "visible_history_context";
      if (budget.requires_confirmation) {
        char cost[32];
        std::snprintf(cost, sizeof cost, "%.2f", payload.value("estimatedCostUsd", 0.0));
        payload["message"] = std::string("本轮会注入 Quorvanel 可见完整历史。它不会恢复隐藏 CLI session，但可见历史本身预计费用约 $") +
                             cost + "。";
      }
    }
    if (budget.requires_confirmation && !budget_confirmed) {
      ojson data{{"window_id", wid},
                 {"canCompactResume",
                  (risk.requires_confirmation || p.mode == "visible_history_resume") && p.mode != "compact_resume"},
                 {"checkpointId", checkpoint_ref},
                 {"checkpointLabel", checkpoint_label}};
      if (!queue_item_id.empty()) {
        data["queue_item_id"] = queue_item_id;
        data["pending_payload"] = pending_payload;
      }
      for (auto& [k, v] : payload.items()) data[k] = v;
      p.stop = Prepared::Stop::budget_confirmation;
      p.stop_data = std::move(data);
      return p;
    }
    // 19. The audit.
    bool live = false;
    if (auto r = wm.get_runner_runtime(project_id, module, wid)) live = r->is_process_alive();
    bool native_available = p.mode == "native_resume" || (!turns_is_summary_mode(p.mode) && (live || saved_native));
    ChatContextAuditInput audit;
    audit.effective_resume_mode = p.mode;
    audit.context_action = context_action;
    if (checkpoint) audit.selected_checkpoint = *checkpoint;
    audit.compact_context = compact_context;
    audit.visible_history_context = visible_context;
    audit.memory_context = p.memory_context;
    audit.memory_hidden_text = p.memory_hidden_text;
    audit.attachments = attachments;
    audit.mentions = mentions;
    audit.related_issue_ids = related;
    audit.image_count = p.image_blocks;
    audit.native_context_available = native_available;
    audit.normal_context_detail = live           ? "复用当前活跃 CLI 运行上下文"
                                  : saved_native ? "恢复当前 provider 保存的 CLI 原生 session"
                                                 : "未检测到可恢复 CLI session，本轮只带当前消息和显式上下文";
    p.audit = build_chat_context_audit(audit);
    return p;
  };
  Prepared prepared = co_await http::run_blocking(prepare);
  switch (prepared.stop) {
    case Prepared::Stop::choice_required:
      s->send("context_resume_choice_required", prepared.stop_data);
      if (!queue_item_id.empty()) queue_mark_status(*s, wid, queue_item_id, "paused", "context_choice_required");
      co_return;
    case Prepared::Stop::checkpoint_gone:
      s->send_error(wid, "选择的上下文检查点已不可用，请重新选择上下文方式。", {{"recoverable", true}});
      co_return;
    case Prepared::Stop::checkpoint_not_native:
      s->send("error", prepared.stop_data);
      co_return;
    case Prepared::Stop::budget_confirmation:
      s->send("budget_confirmation_required", prepared.stop_data);
      if (!queue_item_id.empty()) queue_mark_status(*s, wid, queue_item_id, "paused", "budget_confirmation_required");
      co_return;
    case Prepared::Stop::none:
      break;
  }
  if (prepared.budget_notice.is_object()) s->send("budget_risk_notice", prepared.budget_notice);

  // 20 to 22: the resume decision applied, the user message stored, the memory signal.
  auto commit = [&]() -> std::tuple<ojson, ojson, ojson> {
    if (prepared.explicit_mode) {
      wm.clear_context_resume_pending(dir, module, wid);
      if (remember) wm.set_resume_context_preference(dir, module, wid, prepared.mode);
    }
    ojson state = wm.get_context_state_snapshot(dir, module, wid, meta.id);
    ojson message{{"role", "user"}, {"content", text}, {"attachments", attachments}};
    if (image_command) message["image_generation_mode"] = image_mode;
    if (!mentions.empty()) message["mentions"] = mentions;
    if (!related.empty()) message["related_issue_ids"] = related;
    ojson stored = wm.save_conversation(dir, module, wid, std::move(message));
    ojson signal = nullptr;
    try {
      signal = memory_service::write_from_signal(dir, text);
    } catch (const std::exception& e) {
      chat_turns_log()->warn("the memory signal of window {} failed: {}", wid, e.what());
    }
    return {state, stored, signal};
  };
  auto [state, stored, signal] = co_await http::run_blocking(commit);
  s->send("context_state_updated", {{"window_id", wid}, {"context_state", state}});
  stored["window_id"] = wid;
  s->send("user_message", stored);
  queue_remove_after_send(*s, wid, queue_item_id);
  bool signal_hit = false;
  if (signal.is_object()) {
    ojson data{{"window_id", wid},
               {"signal_type", signal.value("signal_type", ojson(nullptr))},
               {"risk_level", signal.value("risk_level", ojson(nullptr))},
               {"entry", signal.value("entry", ojson(nullptr))}};
    if (signal.value("written", false)) {
      s->send("memory_captured", data);
      signal_hit = true;
    }
    if (signal.value("needs_confirmation", false)) {
      s->send("memory_pending_confirmation", data);
      signal_hit = true;
    }
  }
  if (signal_hit) s->window_mem_signal_hit.insert(wid);
  else s->window_mem_signal_hit.erase(wid);
  // 23. The remembered last message.
  std::string lowered = to_lower(trim(text));
  if (!turns_in(lowered, {"嗯", "好", "对", "是", "继续", "y", "go", "ok", "yes", "continue"}))
    s->window_last_user_message[wid] = text;
  if (!related.empty()) s->window_last_related_issue_ids[wid] = related;
  // 24. What the turn carries.
  ojson entries = prepared.memory_context.value("entries", ojson::array());
  if (entries.is_array() && !entries.empty()) {
    s->send("memory_injection",
            {{"window_id", wid},
             {"module", module},
             {"source", "chat"},
             {"count", prepared.memory_context.value("count", static_cast<int64_t>(entries.size()))},
             {"content_length", prepared.memory_context.value(
                                    "content_length", static_cast<int64_t>(prepared.memory_hidden_text.size()))},
             {"entries", entries}});
  }
  ojson injection = prepared.audit.is_object() ? prepared.audit : ojson::object();
  injection["window_id"] = wid;
  injection["module"] = module;
  s->send("context_injection", std::move(injection));
  // 25 and 26: the send task.
  auto request = std::make_shared<TurnRequest>();
  request->window_id = wid;
  request->text = text;
  request->full_message = prepared.full_message;
  request->memory_hidden_text = prepared.memory_hidden_text;
  request->provider_override = provider_override;
  request->resume_mode = prepared.mode;
  request->context_action = context_action;
  request->checkpoint_id = checkpoint_id;
  request->context_index = prepared.context_index;
  request->anchor_label = anchor_label;
  request->anchor_detail = prepared.anchor_detail;
  request->related_issue_ids = related;
  request->send_behavior = send_behavior;
  request->image_count = prepared.image_blocks;
  request->memory_context = prepared.memory_context;
  request->attachments = attachments;
  request->mentions = mentions;
  request->frame = frame;
  request->force_restart = turns_is_summary_mode(prepared.mode) ||
                           turns_in(context_action, {"restore_checkpoint_native", "compact_from_checkpoint",
                                                     "visible_history_from_checkpoint", "fresh_start"});
  http::spawn(turns_send_task(s, request));
}

}  // namespace quorvanel
