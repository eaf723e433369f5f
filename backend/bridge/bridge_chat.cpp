#include "backend/bridge/bridge_chat.h"

#include <pthread.h>

#include <algorithm>
#include <memory>

#include "backend/bridge/bridge_call_log.h"
#include "backend/bridge/bridge_operations.h"
#include "backend/chat/gateway/ws_module_prompts.h"
#include "backend/chat/window_manager.h"
#include "backend/files/image_cache_service.h"
#include "backend/memory/memory_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/text_util.h"
#include "backend/utils/thread_event.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel::bridge {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

const NamedLogger bridge_chat_log{"bridge_chat"};

std::string chat_key(std::string_view a, std::string_view b, std::string_view c) {
  std::string key(a);
  key += '\n';
  key += b;
  key += '\n';
  key += c;
  return key;
}

std::string event_text(const RunnerEvent& event) { return text_field(event.data, "text"); }

// The callback of a bridge turn. A plan pause of the runner (the tool stopped to ask) ends
// its turn with `plan_pause` before it reports the question: that end is not the reply, the
// question that follows ends the wait. With `on_question` null plan questions are ignored.
RunnerEventCallback turn_callback(std::shared_ptr<TurnWait> wait,
                                  std::function<void(const oj& question)> on_question) {
  return [wait = std::move(wait), on_question = std::move(on_question)](const RunnerEvent& event) {
    if (event.type == "plan_question" && on_question) {
      const bool has_data = event.data.is_object() ? !event.data.empty() : !event.data.is_null();
      on_question(has_data ? event.data : event.to_json());
      {
        std::lock_guard lock(wait->mu);
        wait->plan_question = true;
      }
      wait->ended.set();
    } else if (event.type == "turn_complete") {
      if (event.data.is_object() && event.data.value("plan_pause", false)) return;
      {
        std::lock_guard lock(wait->mu);
        wait->reply = event_text(event);
      }
      wait->ended.set();
    }
  };
}

std::string module_system_prompt(const fs::path& project_dir, const std::string& module, bool plan) {
  return module == "qa" ? build_assistant_system_prompt(project_dir, plan)
                        : build_product_system_prompt(project_dir, plan);
}

// The message to send: the text with the attached files' texts, and the pictures of the image
// cache as content blocks after it.
oj compose_message(const std::string& text, const oj& attachments) {
  std::string full = text;
  oj images = oj::array();
  for (const auto& a : attachments) {
    const std::string cache_id = text_field(a, "cache_id");
    if (!cache_id.empty()) {
      if (auto block = image_cache_service::read_base64(cache_id)) images.push_back(std::move(*block));
    }
    const std::string content = text_field(a, "content");
    if (!content.empty()) full += "\n--- " + text_field(a, "name", "file") + " ---\n" + content + "\n";
  }
  if (images.empty()) return oj(full);
  oj blocks = oj::array({oj{{"type", "text"}, {"text", full}}});
  for (auto& image : images) blocks.push_back(std::move(image));
  return blocks;
}

// The chat memory context of the send, {} when memory failed (never stopping the send).
oj chat_memory_context(const ChatSendWork& w) {
  try {
    return memory_service::build_chat_prompt_context(
        w.project_dir, {.module = w.module, .message = w.message, .window_id = w.window_id}, w.mentions,
        w.attachments);
  } catch (const std::exception& e) {
    bridge_chat_log()->debug("chat memory of {}/{} not built: {}", w.module, w.window_id, e.what());
    return oj::object();
  }
}

oj with_memory_block(oj message, const std::string& block) {
  if (block.empty()) return message;
  if (message.is_array()) {
    message[0]["text"] = block + "\n\n" + message[0]["text"].get<std::string>();
    return message;
  }
  return oj(block + "\n\n" + message.get<std::string>());
}

void capture_memory_signal(const ChatSendWork& w) {
  try {
    oj signal = memory_service::write_from_signal(w.project_dir, w.message);
    const bool written = signal.value("written", false);
    const bool confirm = signal.value("needs_confirmation", false);
    if (written || confirm)
      bridge_chat_log()->info("memory signal captured (project={}, window={}): written={} risk={} needs_confirmation={}",
                              w.project_id, w.window_id, written ? "True" : "False",
                              json_text(signal.value("risk_level", oj(nullptr))), confirm ? "True" : "False");
  } catch (const std::exception& e) {
    bridge_chat_log()->warn("memory signal of {}/{} failed: {}", w.module, w.window_id, e.what());
  }
}

// A call-log record of the send work: the caller's token, the module as channel.
void chat_call_record(const ChatSendWork& w, std::string_view status, std::string request_summary,
                      std::string result_summary, bool with_window, std::optional<std::string> error = std::nullopt) {
  double started = epoch_seconds();
  if (auto op = operation_store().get(w.operation_id)) started = op->started_at;
  VideruCallLogRecord record;
  record.token_name = w.token.name;
  record.source = w.token.source_label;
  record.project_id = w.project_id;
  record.channel = w.module;
  record.action = "chat.send";
  record.scope = w.token.scope;
  record.status = std::string(status);
  record.duration_ms = static_cast<long long>(std::max(0.0, epoch_seconds() - started) * 1000);
  record.request_summary = std::move(request_summary);
  record.result_summary = std::move(result_summary);
  record.operation_id = w.operation_id;
  if (with_window) record.related_ids["window_id"] = w.window_id;
  record.error = std::move(error);
  log_videru_call(std::move(record));
}

oj base_result(const std::string& reply, const oj& auto_title, const std::string& window_id,
               const std::string& operation_id, bool conversation_updated) {
  auto [summary, cut] = reply_summary(reply);
  oj result = oj::object();
  result["reply"] = reply;
  result["summary"] = summary;
  result["full_text_available"] = cut;
  result["auto_title"] = auto_title;
  result["window_id"] = window_id;
  result["operation_id"] = operation_id;
  result["conversation_updated"] = conversation_updated;
  return result;
}

void set_thread_name(const std::string& name) {
  const std::string cut = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

// The activation of a bridge turn in the window: the module's prompt, the bridge's callback.
WindowActivation bridge_activation(const std::string& project_id, const fs::path& project_dir,
                                   const std::string& module, const std::string& window_id, bool plan,
                                   RunnerEventCallback on_event) {
  WindowActivation a{.project_dir = project_dir,
                     .project_id = project_id,
                     .module = module,
                     .window_id = window_id,
                     .system_prompt = module_system_prompt(project_dir, module, plan),
                     .on_event = std::move(on_event)};
  if (plan) a.permission_mode = "plan";
  return a;
}

// A turn that did not end in time: the window's runner is stopped so that it does not go on
// unseen; the operation's failure text.
std::string stop_unfinished_turn(const std::string& project_id, const std::string& module,
                                 const std::string& window_id, std::chrono::milliseconds waited) {
  try {
    window_manager().sessions().deactivate_window(project_id, module, window_id);
  } catch (const std::exception& e) {
    bridge_chat_log()->debug("deactivating {}/{} after the turn's wait failed: {}", module, window_id, e.what());
  }
  return "未在 " + std::to_string(waited.count() / 1000) + "s 内收到完成事件，已停止底层执行";
}

}  // namespace

std::optional<std::string> channel_module(std::string_view channel) {
  for (const auto& c : CHANNEL_TO_MODULE)
    if (c.channel == channel) return std::string(c.module);
  return std::nullopt;
}

bool is_plain_chat_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

std::string strip_plan_prefix(std::string_view message) {
  std::string text = trim(message);
  if (text.size() >= 5 && iequals(std::string_view(text).substr(0, 5), "/plan")) text = trim(text.substr(5));
  return text;
}

std::pair<std::string, bool> reply_summary(std::string_view reply) {
  if (utf8_length(reply) <= 300) return {std::string(reply), false};
  return {std::string(utf8_prefix(reply, 200)) + "...", true};
}

BridgeChatService::BridgeChatService(BridgeChatOptions options) : options_(options) {}

BridgeChatService::~BridgeChatService() { shutdown(); }

bool BridgeChatService::try_acquire_busy(std::string_view project_id, std::string_view channel,
                                         std::string_view window_id) {
  std::lock_guard lock(busy_mu_);
  return busy_.emplace(chat_key(project_id, channel, window_id), true).second;
}

bool BridgeChatService::acquire_busy(std::string_view project_id, std::string_view channel,
                                     std::string_view window_id, std::chrono::milliseconds timeout) {
  const std::string key = chat_key(project_id, channel, window_id);
  std::unique_lock lock(busy_mu_);
  const bool free = busy_cv_.wait_for(lock, timeout, [&] { return !busy_.contains(key) || stopping_.load(); });
  if (!free || busy_.contains(key)) return false;
  busy_.emplace(key, true);
  return true;
}

void BridgeChatService::release_busy(std::string_view project_id, std::string_view channel,
                                     std::string_view window_id) {
  {
    std::lock_guard lock(busy_mu_);
    busy_.erase(chat_key(project_id, channel, window_id));
  }
  busy_cv_.notify_all();
}

bool BridgeChatService::is_busy(std::string_view project_id, std::string_view channel, std::string_view window_id) {
  std::lock_guard lock(busy_mu_);
  return busy_.contains(chat_key(project_id, channel, window_id));
}

void BridgeChatService::set_plan_question(std::string_view project_id, std::string_view module,
                                          std::string_view window_id, oj question) {
  std::lock_guard lock(plan_slots_->mu);
  plan_slots_->questions[chat_key(project_id, module, window_id)] = std::move(question);
}

std::optional<oj> BridgeChatService::plan_question(std::string_view project_id, std::string_view module,
                                                   std::string_view window_id) {
  std::lock_guard lock(plan_slots_->mu);
  auto it = plan_slots_->questions.find(chat_key(project_id, module, window_id));
  if (it == plan_slots_->questions.end()) return std::nullopt;
  return it->second;
}

void BridgeChatService::remove_plan_question(std::string_view project_id, std::string_view module,
                                             std::string_view window_id) {
  std::lock_guard lock(plan_slots_->mu);
  plan_slots_->questions.erase(chat_key(project_id, module, window_id));
}

void BridgeChatService::match_runner_mode(const std::string& project_id, const fs::path& project_dir,
                                          const std::string& module, const std::string& window_id, bool plan) {
  auto runner = window_manager().runners().get_runner(project_id, module, window_id, project_dir);
  if (!runner) return;
  if ((runner->_permission_mode() == "plan") != plan)
    window_manager().sessions().deactivate_window(project_id, module, window_id);
}

oj BridgeChatService::run_send_work(const ChatSendWork& w) {
  const bool plan = w.mode == "plan";
  const std::string plan_summary = "发送" + w.module + "消息(plan模式)";
  try {
    const std::string text = plan ? strip_plan_prefix(w.message) : w.message;
    match_runner_mode(w.project_id, w.project_dir, w.module, w.window_id, plan);

    oj message = compose_message(text, w.attachments);
    const oj memory = chat_memory_context(w);
    message = with_memory_block(std::move(message), text_field(memory, "text"));

    oj user = oj::object();
    user["role"] = "user";
    user["content"] = w.message;
    user["attachments"] = w.attachments;
    if (!w.mentions.empty()) user["mentions"] = w.mentions;
    window_manager().conversations().save_conversation(w.project_dir, w.module, w.window_id, std::move(user));
    capture_memory_signal(w);

    auto wait = std::make_shared<TurnWait>();
    auto on_question = [slots = std::weak_ptr<PlanSlots>(plan_slots_),
                        key = chat_key(w.project_id, w.module, w.window_id)](const oj& question) {
      if (auto live = slots.lock()) {
        std::lock_guard lock(live->mu);
        live->questions[key] = question;
      }
    };
    const WindowActivation activation =
        bridge_activation(w.project_id, w.project_dir, w.module, w.window_id, plan, turn_callback(wait, on_question));
    std::string reply;
    oj auto_title = nullptr;
    if (plan) {
      auto title =
          window_manager().sessions().send_message_nowait(WindowSend{.activation = activation, .message = message});
      auto_title = json_or_null<oj>(title);
      const bool ended = wait_for_turn(*wait);
      bool question = false;
      {
        std::lock_guard lock(wait->mu);
        question = wait->plan_question;
        reply = wait->reply;
      }
      if (ended && question && reply.empty()) {
        oj result = base_result("", auto_title, w.window_id, w.operation_id, true);
        result["summary"] = "AI 正在等待方案确认";
        result["plan_question"] = plan_question(w.project_id, w.module, w.window_id).value_or(oj(nullptr));
        result["status"] = "awaiting_plan_response";
        operation_store().set_awaiting_plan(w.operation_id, result);
        chat_call_record(w, "success", plan_summary, "进入方案确认", true);
        return result;
      }
      if (!ended) {
        operation_store().fail(w.operation_id,
                               stop_unfinished_turn(w.project_id, w.module, w.window_id, options_.plan_wait));
        chat_call_record(w, "failed", plan_summary, "超时未完成", true);
        oj result = base_result("", auto_title, w.window_id, w.operation_id, false);
        result["summary"] = "请求超时，AI 未在规定时间内完成回复";
        result["status"] = "timeout";
        return result;
      }
    } else {
      auto [text_reply, title] = window_manager().sessions().send_message(activation, message);
      reply = std::move(text_reply);
      auto_title = json_or_null<oj>(title);
    }

    window_manager().conversations().save_conversation(w.project_dir, w.module, w.window_id,
                                       oj{{"role", "assistant"}, {"content", reply}});
    oj result = base_result(reply, auto_title, w.window_id, w.operation_id, true);
    const oj entries = memory.value("entries", oj::array());
    if (entries.is_array() && !entries.empty()) {
      const oj count = memory.contains("count") ? memory["count"] : oj(entries.size());
      result["memory_injection"] = oj{{"count", count}, {"entries", entries}};
    }
    operation_store().complete(w.operation_id, result);
    std::string summary = "发送" + w.module + "消息";
    if (!w.attachments.empty()) summary += "，附带 " + std::to_string(w.attachments.size()) + " 个附件";
    chat_call_record(w, "success", summary, "AI 已回复", true);
    return result;
  } catch (const std::exception& e) {
    const std::string error = e.what();
    bridge_chat_log()->error("bridge chat send {} failed: {}", w.operation_id, error);
    operation_store().fail(w.operation_id, error);
    chat_call_record(w, "failed", "", "", false, error);
    return oj{{"error", error}, {"operation_id", w.operation_id}};
  }
}

bool BridgeChatService::wait_for_turn(TurnWait& wait) {
  const auto deadline = std::chrono::steady_clock::now() + options_.plan_wait;
  while (!stopping_.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (wait.ended.wait_for(std::min<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), std::chrono::milliseconds(200))))
      return true;
  }
  return wait.ended.is_set();
}

void BridgeChatService::run_plan_response_work(const PlanResponseWork& w) {
  if (!acquire_busy(w.project_id, w.channel, w.window_id, options_.busy_wait)) {
    operation_store().fail(w.operation_id, "等待当前任务结束超时，方案确认未发送");
    return;
  }
  try {
    auto wait = std::make_shared<TurnWait>();
    const WindowActivation activation =
        bridge_activation(w.project_id, w.project_dir, w.module, w.window_id, false, turn_callback(wait, nullptr));
    window_manager().sessions().send_message_nowait(WindowSend{.activation = activation, .message = oj(w.message)});
    if (!wait_for_turn(*wait)) {
      operation_store().fail(w.operation_id,
                             stop_unfinished_turn(w.project_id, w.module, w.window_id, options_.plan_wait));
    } else {
      std::string reply;
      {
        std::lock_guard lock(wait->mu);
        reply = wait->reply;
      }
      if (!reply.empty())
        window_manager().conversations().save_conversation(w.project_dir, w.module, w.window_id,
                                           oj{{"role", "assistant"}, {"content", reply}});
      oj result = base_result(reply, nullptr, w.window_id, w.operation_id, true);
      result.erase("auto_title");
      operation_store().complete(w.operation_id, result);
    }
  } catch (const std::exception& e) {
    bridge_chat_log()->error("bridge plan response {} failed: {}", w.operation_id, e.what());
    operation_store().fail(w.operation_id, e.what());
  }
  release_busy(w.project_id, w.channel, w.window_id);
}

void BridgeChatService::reap_finished_locked(std::vector<std::thread>& finished) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      finished.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void BridgeChatService::start_background(std::string name, std::string project_id, std::string module,
                                         std::string window_id, std::function<void()> work) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(workers_mu_);
    reap_finished_locked(finished);
    if (stopping_) throw BridgeChatBusy("the bridge chat is shutting down");
    if (workers_.size() >= options_.max_background)
      throw BridgeChatBusy("Too many bridge chat tasks running: at most " + std::to_string(options_.max_background));
    auto& worker = workers_.emplace_back();
    worker.project_id = std::move(project_id);
    worker.module = std::move(module);
    worker.window_id = std::move(window_id);
    Worker* self = &worker;
    worker.thread = std::thread([this, self, name = std::move(name), work = std::move(work)] {
      set_thread_name(name);
      try {
        work();
      } catch (const std::exception& e) {
        bridge_chat_log()->error("bridge chat task {} failed: {}", name, e.what());
      }
      std::lock_guard done_lock(workers_mu_);
      self->done = true;
    });
  }
  for (auto& t : finished) t.join();
}

size_t BridgeChatService::background_running() {
  std::lock_guard lock(workers_mu_);
  return static_cast<size_t>(std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.done; }));
}

void BridgeChatService::shutdown() {
  std::vector<std::tuple<std::string, std::string, std::string>> windows;
  stopping_ = true;
  {
    std::lock_guard lock(workers_mu_);
    for (const auto& w : workers_)
      if (!w.done) windows.emplace_back(w.project_id, w.module, w.window_id);
  }
  {
    std::lock_guard lock(busy_mu_);  // a waiter between its check and its sleep sees the flag
  }
  busy_cv_.notify_all();
  if (auto* wm = find_process_object<WindowManager>()) {
    for (const auto& [project_id, module, window_id] : windows) {
      try {
        wm->sessions().deactivate_window(project_id, module, window_id);
      } catch (const std::exception& e) {
        bridge_chat_log()->debug("deactivating {}/{} at shutdown failed: {}", module, window_id, e.what());
      }
    }
  }
  std::list<Worker> all;
  {
    std::lock_guard lock(workers_mu_);
    all.swap(workers_);
  }
  for (auto& w : all)
    if (w.thread.joinable()) w.thread.join();
}

BridgeChatService& bridge_chat_service() { return process_object<BridgeChatService>(); }

}  // namespace quorvanel::bridge
