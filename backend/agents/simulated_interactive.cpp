#include "backend/agents/simulated_interactive.h"

#include <nlohmann/json.hpp>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <utility>

#include "backend/agents/agent_tree_end.h"
#include "backend/agents/cli_api_error.h"
#include "backend/agents/cli_runner.h"
#include "backend/agents/detail/agent_child_attempt.h"
#include "backend/agents/detail/runner_parts.h"
#include "backend/agents/runtime_events/adapters.h"
#include "backend/agents/runtime_events/schema.h"
#include "backend/agents/text_segments.h"
#include "backend/foundation/remote/exchange_rate_service.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/utils/child_process.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/trace_context.h"
#include "backend/utils/utf8.h"

namespace quorvanel {

namespace {

using oj = nlohmann::ordered_json;

const NamedLogger simulated_log{"simulated_interactive"};

std::atomic<uint64_t> g_simulated_runner_numbers{0};

// A content (text or list of content blocks) as one text for the history block.
std::string simulated_content_text(const nlohmann::ordered_json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return content.is_null() ? std::string() : content.dump();
  std::string text;
  bool first = true;
  const auto add = [&](const std::string& piece) {
    text += (first ? "" : "\n") + piece;
    first = false;
  };
  for (const auto& item : content) {
    if (item.is_string()) {
      add(item.get<std::string>());
    } else if (item.is_object()) {
      const auto type = item.find("type");
      if (type == item.end() || !type->is_string()) continue;
      if (*type == "text") {
        const auto t = item.find("text");
        add(t != item.end() && t->is_string() ? t->get<std::string>() : std::string());
      } else if (*type == "image") {
        add("[图片]");
      }
    }
  }
  return text;
}

std::string simulated_failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

struct SimulatedInteractiveRunner::Queued {
  nlohmann::ordered_json message;
  std::optional<int64_t> image_count;
};

struct SimulatedInteractiveRunner::Entry {
  std::string role;  // "user" or "assistant"
  nlohmann::ordered_json content;
};

SimulatedInteractiveRunner::SimulatedInteractiveRunner(
    std::filesystem::path project_dir, RunnerEventCallback on_event, StopCallback should_stop,
    std::shared_ptr<RunState> project_state, std::string agent_type, std::optional<std::string> provider_instance_id,
    std::vector<std::string> fallback_provider_ids, const std::string& tool)
    : AgentRunner(std::move(project_dir), std::move(on_event), std::move(should_stop), std::move(project_state),
                  std::move(agent_type), std::move(provider_instance_id), std::move(fallback_provider_ids),
                  tool + "_runner"),
      tool_(tool),
      adapter_(runtime_events::get_runtime_event_adapter(tool)),
      log_prefix_("[" + tool + "-interactive] "),
      thread_prefix_(tool + "-interactive-turn-"),
      os_thread_prefix_(tool + "-turn-"),
      runner_number_(++g_simulated_runner_numbers) {
  trace_context::current().agent_type = agent_type_;
}

SimulatedInteractiveRunner::~SimulatedInteractiveRunner() {
  // The derived runner has stopped the mode already (_shut_down_interactive); what is left
  // here has ended or ends without touching the runner's own parts.
  std::vector<std::pair<std::thread, std::shared_ptr<ThreadEvent>>> threads;
  {
    std::lock_guard lock(mu_);
    threads = std::move(retired_);
    if (thread_.joinable()) threads.emplace_back(std::move(thread_), thread_done_);
  }
  for (auto& [thread, done] : threads) {
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
  }
}

// ---- The session's operations ----

void SimulatedInteractiveRunner::start_interactive(const std::string& system_prompt,
                                                   const InteractiveOptions& options) {
  bool running;
  {
    std::lock_guard lock(mu_);
    running = thread_running_;
  }
  if (running) {
    cancel_running_turn();
    if (!join_turn_thread(interactive_stop_wait))
      simulated_log()->warn("{}上一会话的 turn 线程 {} ms 内未结束", log_prefix_, interactive_stop_wait.count());
  }
  {
    std::lock_guard lock(mu_);
    if (thread_.joinable() && thread_running_) {
      // Joined by the destructor; it no longer changes anything of the runner's session.
      retired_.emplace_back(std::move(thread_), std::move(thread_done_));
      thread_running_ = false;
    }
    ++generation_;
    system_prompt_ = system_prompt;
    options_ = options;
    permission_mode_ = options.permission_mode.value_or("");
    conversation_.clear();
    queued_.clear();
    last_error_ = nullptr;
    plan_question_seen_ = false;
    started_ = true;
    stopped_ = false;
  }
  _reset_interactive_turn_state();
  if (!in_turn_.load()) interactive_turn_cancelled_ = false;
  turn_done_.set();
  set_runner_mode("interactive");
  simulated_log()->info("{}交互模式已就绪（模拟模式，每轮启动新进程）", log_prefix_);
}

void SimulatedInteractiveRunner::send_message_nowait(const nlohmann::ordered_json& message) {
  enqueue(message, std::nullopt);
}

void SimulatedInteractiveRunner::enqueue(const nlohmann::ordered_json& message, std::optional<int64_t> image_count) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) throw std::runtime_error(SIMULATED_STOPPED_TEXT);
    if (thread_running_ && queued_.size() >= SIMULATED_MAX_QUEUED_MESSAGES)
      throw std::runtime_error("上一轮对话仍在进行，等待中的消息过多");
    conversation_.push_back(Entry{"user", message});
    if (conversation_.size() > SIMULATED_HISTORY_ENTRIES)
      conversation_.erase(conversation_.begin(),
                          conversation_.begin() + static_cast<long>(conversation_.size() - SIMULATED_HISTORY_ENTRIES));
    turn_done_.clear();
    last_error_ = nullptr;
    plan_question_seen_ = false;
    queued_.push_back(Queued{message, image_count});
    if (thread_running_) {
      // The running turn (a plan-question turn left to end by itself, or a cancelled one still
      // winding down) is followed by this one on the same thread.
      simulated_log()->info("{}上一轮仍在进行，本条消息在其结束后开始", log_prefix_);
      return;
    }
    // The thread before has left its loop (it touches nothing of the runner any more) and
    // only has to return.
    if (thread_.joinable()) thread_.join();
    thread_running_ = true;
    auto done = std::make_shared<ThreadEvent>();
    const TraceContext context = trace_context::current();
    const uint64_t generation = generation_;
    thread_ = std::thread([this, generation, done, context] {
      trace_context::current() = context;
      turn_loop(generation);
      done->set();
    });
    thread_done_ = std::move(done);
  }
  _reset_interactive_turn_state();
}

std::string SimulatedInteractiveRunner::send_interactive_message(const nlohmann::ordered_json& message,
                                                                 std::chrono::milliseconds timeout) {
  send_message_nowait(message);
  if (!turn_done_.wait_for(timeout)) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["text"] = "\n\n[回复超时]";
    _emit("agent_text", std::move(data));
    return _interactive_turn_text();
  }
  std::exception_ptr error;
  {
    std::lock_guard lock(mu_);
    error = last_error_;
  }
  if (error) std::rethrow_exception(error);
  return _interactive_turn_text();
}

void SimulatedInteractiveRunner::cancel_interactive() {
  {
    std::lock_guard lock(mu_);
    if (permission_mode_ == "plan" && plan_question_seen_ && thread_running_) {
      simulated_log()->info("{}Plan question 已出现，等待 CLI 自然完成以保留 usage", log_prefix_);
      return;
    }
  }
  cancel_running_turn();
}

void SimulatedInteractiveRunner::interrupt_and_send(const nlohmann::ordered_json& message, int64_t image_count) {
  cancel_interactive();
  enqueue(message, image_count);
}

std::optional<std::string> SimulatedInteractiveRunner::stop_interactive() {
  const std::optional<std::string> session = session_id();
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cancel_running_turn();
  if (!join_turn_thread(interactive_stop_wait))
    simulated_log()->warn("{}turn 线程 {} ms 内未结束", log_prefix_, interactive_stop_wait.count());
  simulated_log()->info("{}交互模式已停止", log_prefix_);
  return session;
}

void SimulatedInteractiveRunner::respond_to_ask_user(const std::string&, const std::string& answer) {
  send_message_nowait(nlohmann::ordered_json(answer));
}

bool SimulatedInteractiveRunner::is_waiting_for_user() const { return false; }

bool SimulatedInteractiveRunner::is_turn_in_progress() const { return !turn_done_.is_set(); }

bool SimulatedInteractiveRunner::is_interactive_running() const {
  std::lock_guard lock(mu_);
  return started_ && !stopped_;
}

std::string SimulatedInteractiveRunner::_permission_mode() const {
  std::lock_guard lock(mu_);
  return permission_mode_;
}

void SimulatedInteractiveRunner::_set_plan_question_seen_in_current_turn(bool seen) {
  std::lock_guard lock(mu_);
  plan_question_seen_ = seen;
}

std::string SimulatedInteractiveRunner::_interactive_turn_text() const {
  std::lock_guard lock(turn_mu_);
  return turn_text_;
}

nlohmann::ordered_json SimulatedInteractiveRunner::_interactive_turn_tool_calls() const {
  std::lock_guard lock(turn_mu_);
  return turn_tool_calls_;
}

std::string SimulatedInteractiveRunner::_interactive_session_text() const {
  std::lock_guard lock(turn_mu_);
  return session_text_;
}

nlohmann::ordered_json SimulatedInteractiveRunner::_interactive_session_tool_calls() const {
  std::lock_guard lock(turn_mu_);
  return session_tool_calls_;
}

void SimulatedInteractiveRunner::_reset_interactive_turn_state() {
  std::lock_guard lock(turn_mu_);
  turn_text_.clear();
  session_text_.clear();
  turn_tool_calls_ = nlohmann::ordered_json::array();
  session_tool_calls_ = nlohmann::ordered_json::array();
}

void SimulatedInteractiveRunner::_set_interactive_turn_text(const std::string& text) {
  std::lock_guard lock(turn_mu_);
  turn_text_ = text;
}

std::string SimulatedInteractiveRunner::_build_conversation_context(bool before_sent_message) const {
  std::lock_guard lock(mu_);
  size_t end = conversation_.size();
  // The message being sent goes to the tool as the turn's own message, not a second time here.
  if (before_sent_message && end > 0 && conversation_[end - 1].role == "user") --end;
  if (end == 0) return {};
  std::string block = "\n## 对话历史\n";
  const size_t first = end > SIMULATED_HISTORY_ENTRIES ? end - SIMULATED_HISTORY_ENTRIES : 0;
  for (size_t i = first; i < end; ++i) {
    const Entry& entry = conversation_[i];
    std::string content = simulated_content_text(entry.content);
    if (utf8_length(content) > SIMULATED_HISTORY_ENTRY_CHARS)
      content = std::string(utf8_prefix(content, SIMULATED_HISTORY_ENTRY_CHARS)) + "...(已截断)";
    if (i > first) block += "\n";
    block += std::string("[") + (entry.role == "user" ? "用户" : "助手") + "] " + content;
  }
  return block;
}

// ---- For the runs ----

void SimulatedInteractiveRunner::_note_turn_session(const std::string& id) {
  if (id.empty()) return;
  set_session_id(id);
  if (!_in_interactive_turn()) return;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["subtype"] = "init";
  data["status"] = "";
  data["message"] = "";
  data["session_id"] = id;
  _emit("system_message", std::move(data));
}

void SimulatedInteractiveRunner::_note_reply_segment(const std::string& segment) {
  const std::string lower = to_lower(segment);
  if (lower.find("<!--") == std::string::npos || lower.find("plan:question") == std::string::npos) return;
  std::lock_guard lock(mu_);
  if (permission_mode_ == "plan") plan_question_seen_ = true;
}

void SimulatedInteractiveRunner::_clear_plan_question_mark() {
  std::lock_guard lock(mu_);
  plan_question_seen_ = false;
}

void SimulatedInteractiveRunner::_shut_down_interactive() noexcept {
  try {
    bool active;
    {
      std::lock_guard lock(mu_);
      active = thread_running_ || thread_.joinable() || !retired_.empty();
      stopped_ = true;
    }
    if (!active) return;
    cancel_running_turn();
    // Every further child of the turn is refused and each one found is stopped; the turn
    // thread then ends.
    while (!join_turn_thread(std::chrono::milliseconds(1000))) {
      std::lock_guard lock(mu_);
      if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) break;
      simulated_log()->warn("{}等待 turn 线程结束", log_prefix_);
      _stop_interactive_child();
    }
    std::vector<std::pair<std::thread, std::shared_ptr<ThreadEvent>>> retired;
    {
      std::lock_guard lock(mu_);
      retired = std::move(retired_);
    }
    for (auto& [thread, done] : retired)
      if (thread.get_id() != std::this_thread::get_id()) thread.join();
      else thread.detach();
  } catch (const std::exception& e) {
    simulated_log()->error("{}结束交互模式失败: {}", log_prefix_, e.what());
  }
}

// ---- The turn thread ----

void SimulatedInteractiveRunner::turn_loop(uint64_t generation) {
  const std::string name = thread_prefix_ + std::to_string(runner_number_);
  // The OS keeps 15 characters of a thread's name: the short form there, the full one in logs.
  const std::string os_name = os_thread_prefix_ + std::to_string(runner_number_);
  pthread_setname_np(pthread_self(), os_name.substr(0, 15).c_str());
  simulated_log()->debug("{}{} 开始", log_prefix_, name);
  for (;;) {
    Queued queued;
    {
      std::lock_guard lock(mu_);
      // The thread of an earlier session (given up by start_interactive) touches nothing.
      if (generation != generation_) break;
      if (queued_.empty() || stopped_) {
        queued_.clear();
        thread_running_ = false;
        turn_done_.set();
        break;
      }
      queued = std::move(queued_.front());
      queued_.erase(queued_.begin());
    }
    try {
      run_turn(generation, queued);
    } catch (const std::exception& e) {
      simulated_log()->error("{}{} 异常: {}", log_prefix_, name, e.what());
    } catch (...) {
      simulated_log()->error("{}{} 异常", log_prefix_, name);
    }
  }
  simulated_log()->debug("{}{} 结束", log_prefix_, name);
}

void SimulatedInteractiveRunner::run_turn(uint64_t generation, const Queued& queued) {
  const nlohmann::ordered_json& message = queued.message;
  std::string system_prompt;
  InteractiveOptions options;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || generation != generation_) return;
    // A new turn: the cancel of the one before no longer counts.
    interactive_turn_cancelled_ = false;
    plan_question_seen_ = false;
    system_prompt = system_prompt_;
    options = options_;
  }
  // A cancelled run before may have written into them after its own send cleared them.
  _reset_interactive_turn_state();
  if (queued.image_count) set_next_turn_image_count(*queued.image_count);
  const std::optional<std::string> known = session_id();
  const std::string history = known && !known->empty() ? std::string() : _build_conversation_context(true);
  const std::string prompt = _interactive_turn_prompt(system_prompt, history);

  std::string reply;
  std::exception_ptr error;
  const uint64_t run_errors_before = run_errors_emitted_.load();
  in_turn_ = true;
  try {
    reply = _run_interactive_turn(prompt, message, options);
  } catch (...) {
    error = std::current_exception();
  }
  in_turn_ = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || generation != generation_ || interactive_turn_cancelled_.load()) {
      simulated_log()->info("{}本轮已取消，不再上报", log_prefix_);
      return;
    }
    if (error) {
      last_error_ = error;
    } else {
      conversation_.push_back(Entry{"assistant", reply});
      if (conversation_.size() > SIMULATED_HISTORY_ENTRIES) conversation_.erase(conversation_.begin());
    }
  }
  if (error) {
    bool model_failure = false;
    try {
      std::rethrow_exception(error);
    } catch (const CLIAPIError&) {
      model_failure = true;
    } catch (...) {
    }
    if (!model_failure) simulated_log()->error("{}turn 执行异常: {}", log_prefix_, simulated_failure_text(error));
    nlohmann::ordered_json data = _interactive_error_data(error);
    // The run has reported this failure already (with its detail): the turn's error says that
    // the turn is over, and counts as no second failure.
    if (run_errors_emitted_.load() != run_errors_before) data["repeats_run_error"] = true;
    _note_turn_over();
    _emit("error", std::move(data));
    return;
  }
  _set_interactive_turn_text(reply);
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["text"] = reply;
  const std::optional<std::string> session = session_id();
  data["session_id"] = session && !session->empty() ? nlohmann::ordered_json(*session) : nlohmann::ordered_json();
  data["tool_calls"] = _interactive_turn_tool_calls();
  _note_turn_over();
  _emit("turn_complete", std::move(data));
}

void SimulatedInteractiveRunner::_note_turn_over() {
  // Before the turn's end is told: whoever hears of it finds the window at rest, unless a
  // message already waits behind it (that one's turn then runs on).
  std::lock_guard lock(mu_);
  if (queued_.empty()) turn_done_.set();
}

void SimulatedInteractiveRunner::cancel_running_turn() {
  {
    std::lock_guard lock(mu_);
    // Only a running turn is marked: the mark would otherwise silence a later run outside
    // the mode. Each turn clears it as it starts.
    if (thread_running_) interactive_turn_cancelled_ = true;
    queued_.clear();
  }
  _cancel_retry_wait();
  if (is_process_alive()) _stop_interactive_child();
  turn_done_.set();
}

bool SimulatedInteractiveRunner::join_turn_thread(std::chrono::milliseconds wait) {
  std::thread thread;
  std::shared_ptr<ThreadEvent> done;
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return true;
    if (thread_.get_id() == std::this_thread::get_id()) return false;
    done = thread_done_;
  }
  if (!done->wait_for(wait)) return false;
  {
    std::lock_guard lock(mu_);
    // A send may have started a new thread meanwhile; that one is not ours to join.
    if (thread_done_ != done) return true;
    thread = std::move(thread_);
  }
  thread.join();
  return true;
}

// ---- Parts of the runs ----

std::string SimulatedInteractiveRunner::run(const std::string& system_prompt, const std::string& user_message,
                                            const RunOptions& options) {
  return run_content(nlohmann::ordered_json(system_prompt), nlohmann::ordered_json(user_message), options);
}

std::string SimulatedInteractiveRunner::run_persistent(const std::string& system_prompt,
                                                       const std::string& user_message, const RunOptions& options) {
  return run(system_prompt, user_message, options);
}

std::vector<std::string> SimulatedInteractiveRunner::_provider_queue() const {
  return provider_queue(provider_instance_id());
}

void SimulatedInteractiveRunner::_kill_process_tree() {
  _cancel_retry_wait();
  _end_child_tree(tool_);
}

void SimulatedInteractiveRunner::_read_tool_settings(ToolProviderSettings& settings, spdlog::logger& log,
                                                     std::string_view tool_word,
                                                     const std::function<void(const nlohmann::json&)>& more) const {
  try {
    std::optional<std::string> id = provider_instance_id();
    auto record = runner_provider_record(id);
    if (id && !id->empty()) settings.instance_id = id;
    if (!record) return;
    settings.has_model = record->contains("model");
    settings.model = text_field(*record, "model");
    settings.api_key = text_field(*record, "api_key");
    settings.base_url = text_field(*record, "base_url");
    if (more) more(*record);
  } catch (const std::exception& e) {
    log.warn("读取 {} provider 配置失败: {}", tool_word, e.what());
  }
}

RunnerMetadata SimulatedInteractiveRunner::_tool_metadata(const ToolProviderSettings& settings) const {
  RunnerMetadata meta;
  meta.model = settings.has_model ? settings.model : "unknown";
  meta.provider = tool_;
  meta.agent_type = agent_type_;
  return meta;
}

void SimulatedInteractiveRunner::_emit_tool_start(const ToolProviderSettings& settings) {
  nlohmann::ordered_json start = nlohmann::ordered_json::object();
  start["agent_type"] = agent_type_;
  start["model"] = settings.model.empty() ? "default" : settings.model;
  start["provider"] = tool_;
  _emit("agent_start", std::move(start));
}

void SimulatedInteractiveRunner::_emit_attempt_failure(const std::string& error_type, const std::string& message,
                                                       const std::string& detail) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["error_type"] = error_type;
  data["message"] = message;
  data["detail"] = detail;
  _emit_attempt_error(std::move(data));
}

nlohmann::ordered_json SimulatedInteractiveRunner::_interactive_error_data(const std::exception_ptr& error) const {
  nlohmann::ordered_json data = _failure_data(error);
  // The turn has ended without a "turn_complete" (the tool's own error lines never end it).
  data["terminal"] = true;
  return data;
}

nlohmann::ordered_json SimulatedInteractiveRunner::_failure_data(const std::exception_ptr& error) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  try {
    std::rethrow_exception(error);
  } catch (const CLIAPIError& e) {
    data["message"] = e.message();
    data["error_type"] = e.error_type;
  } catch (const std::exception& e) {
    data["message"] = e.what();
  } catch (...) {
    data["message"] = "unknown failure";
  }
  return data;
}

std::shared_ptr<ChildProcess> SimulatedInteractiveRunner::_current_child() const { return child_slot_.current(); }

void SimulatedInteractiveRunner::_signal_child(int signal, spdlog::logger& log, std::string_view tool) noexcept {
  const std::shared_ptr<ChildProcess> child = _current_child();
  if (!child) return;
  try {
    if (!child->signal_group(signal)) child->send_signal(signal);
  } catch (const std::exception& e) {
    log.error("{} 终止进程失败: {}", tool, e.what());
  }
}

void SimulatedInteractiveRunner::_end_child_tree(std::string_view tool) noexcept {
  try {
    end_agent_tree(_current_child(), tool);
  } catch (const std::exception& e) {
    simulated_log()->error("{} 终止进程失败: {}", tool, e.what());
  }
}

AgentChildSetup SimulatedInteractiveRunner::_attempt_child_setup(AgentChildEnd end, spdlog::logger& log) {
  return AgentChildSetup{
      .slot = child_slot_,
      .tool = tool_,
      .listing = AgentPidListing::kAgentTool,
      .log = log,
      .end = std::move(end),
      .on_started =
          [this](int) {
            if (_turn_cancelled()) _end_child_tree(tool_);
          },
  };
}

bool SimulatedInteractiveRunner::is_process_alive() const { return child_slot_.alive(); }

std::optional<int> SimulatedInteractiveRunner::process_pid() const { return child_slot_.last_pid(); }

void SimulatedInteractiveRunner::_emit_turn_usage(oj data, const std::string& currency, const RunnerMetadata& meta) {
  data["currency"] = currency;
  data["exchange_rate"] = exchange_rate_service().get_rate("USD", "CNY");
  runner_merge(data, meta.to_json());
  _emit("agent_usage", std::move(data));
}

void SimulatedInteractiveRunner::_emit_run_result(const std::string& text, const RunnerMetadata& meta) {
  oj result = oj::object();
  result["text"] = text;
  runner_merge(result, meta.to_json());
  _emit("result", std::move(result));
}

void SimulatedInteractiveRunner::_count_usage(RunTotals& totals, const runtime_events::NormalizedUsage& usage) {
  {
    std::lock_guard lock(state_mu_);
    tokens_used_ += usage.input_tokens + usage.output_tokens + usage.cache_read_tokens + usage.cache_creation_tokens;
  }
  totals.input += usage.input_tokens;
  totals.output += usage.output_tokens;
  totals.cache_read += usage.cache_read_tokens;
  totals.reasoning += usage.reasoning_output_tokens;
  ++totals.num_turns;
}

nlohmann::ordered_json SimulatedInteractiveRunner::_settle_run_stats(const RunTotals& totals, const std::string& model,
                                                                     const std::string& currency,
                                                                     std::chrono::steady_clock::time_point started_at) {
  const double cost = calculate_cost(model, totals.input, totals.output, totals.cache_read);
  {
    std::lock_guard lock(state_mu_);
    cost_usd_ = cost;
  }
  const int64_t images = _consume_next_turn_image_count();
  nlohmann::ordered_json stats = nlohmann::ordered_json::object();
  stats["input_tokens"] = totals.input;
  stats["output_tokens"] = totals.output;
  stats["cache_read_tokens"] = totals.cache_read;
  stats["cache_creation_tokens"] = 0;
  stats["reasoning_output_tokens"] = totals.reasoning;
  stats["tokens_used"] = tokens_used();
  stats["cost_usd"] = cost;
  stats["cost_breakdown"] = build_cost_breakdown(model, totals.input, totals.output, totals.cache_read, 0,
                                                 totals.reasoning, images, false);
  stats["currency"] = currency;
  stats["exchange_rate"] = exchange_rate_service().get_rate("USD", "CNY");
  stats["duration_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at).count();
  stats["num_turns"] = totals.num_turns;
  stats["session_id"] = session_id().value_or("");
  return stats;
}

std::string SimulatedInteractiveRunner::_add_reply_segment(const std::string& segment, std::string& final_text,
                                                           size_t limit, bool& all_kept) {
  std::string prefix;
  {
    std::lock_guard lock(turn_mu_);
    prefix = prefix_assistant_message_segment(turn_text_, segment);
    const bool turn_kept = runner_join_capped(turn_text_, segment, limit);
    const bool session_kept = runner_join_capped(session_text_, segment, limit);
    all_kept = turn_kept && session_kept;
  }
  if (!runner_join_capped(final_text, segment, limit)) all_kept = false;
  return prefix;
}

bool SimulatedInteractiveRunner::_add_plain_line(const std::string& line, std::string& plain_output, size_t limit) {
  const bool kept = runner_append_capped(plain_output, line + "\n", limit);
  std::lock_guard lock(turn_mu_);
  return runner_append_capped(session_text_, line + "\n", limit) && kept;
}

void SimulatedInteractiveRunner::_add_tool_call(const nlohmann::ordered_json& data, bool in_session, size_t limit) {
  std::lock_guard lock(turn_mu_);
  runner_add_entry(turn_tool_calls_, data, limit);
  if (in_session) runner_add_entry(session_tool_calls_, data, limit);
}

}  // namespace quorvanel
