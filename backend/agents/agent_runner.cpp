#include "backend/agents/agent_runner.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "backend/agents/cli_api_error.h"
#include "backend/agents/runtime_events/adapters.h"
#include "backend/agents/run_state.h"
#include "backend/utils/paths.h"
#include "backend/utils/text_util.h"
#include "backend/utils/trace_context.h"

namespace quorvanel {

bool tool_writes_or_runs(const std::string& tool) {
  const auto kind = runtime_events::classify_tool(tool).first;
  if (kind == runtime_events::ToolKind::kShell || kind == runtime_events::ToolKind::kWrite ||
      kind == runtime_events::ToolKind::kEdit)
    return true;
  const std::string lower = to_lower(tool);
  return lower == "multiedit" || lower == "notebookedit";
}

bool tools_are_read_only(const std::optional<std::vector<std::string>>& allowed_tools) {
  return allowed_tools && std::none_of(allowed_tools->begin(), allowed_tools->end(), tool_writes_or_runs);
}

bool run_is_read_only(const RunOptions& options) { return options.read_only || tools_are_read_only(options.allowed_tools); }


std::filesystem::path PROMPTS_DIR() { return resolve_resource_dir({"prompts"}); }

AgentRunner::AgentRunner(std::filesystem::path project_dir, RunnerEventCallback on_event, StopCallback should_stop,
                         std::shared_ptr<RunState> project_state, std::string agent_type,
                         std::optional<std::string> provider_instance_id,
                         std::vector<std::string> fallback_provider_ids, std::string source)
    : project_dir_(std::move(project_dir)),
      on_event_(std::move(on_event)),
      should_stop_(std::move(should_stop)),
      project_state_(std::move(project_state)),
      agent_type_(agent_type.empty() ? "unknown" : std::move(agent_type)),
      fallback_provider_ids_(std::move(fallback_provider_ids)),
      source_(std::move(source)),
      provider_instance_id_(std::move(provider_instance_id)),
      task_type_(agent_type_) {}

AgentRunner::~AgentRunner() = default;

std::optional<nlohmann::ordered_json> AgentRunner::get_pending_plan_question() const { return std::nullopt; }

void AgentRunner::_set_plan_question_seen_in_current_turn(bool) {}

void AgentRunner::set_new_conversation_hint(bool) {}

void AgentRunner::set_pending_first_user_prefix(std::string) {}

void AgentRunner::set_next_turn_image_count(int64_t image_count) {
  std::lock_guard lock(state_mu_);
  pending_image_count_ = std::max<int64_t>(0, image_count);
}

int64_t AgentRunner::_consume_next_turn_image_count() {
  std::lock_guard lock(state_mu_);
  return std::exchange(pending_image_count_, 0);
}

void AgentRunner::_emit(const std::string& type, nlohmann::ordered_json data) {
  // A cancelled interactive turn ends quietly: nothing it does after the cancel is reported.
  if (interactive_turn_cancelled_.load()) return;
  RunnerEvent event;
  event.type = type;
  if (data.is_object()) {
    event.data = std::move(data);
  } else {
    event.data = nlohmann::ordered_json::object();
    event.data["value"] = std::move(data);
  }
  const TraceContext& ctx = trace_context::current();
  event.trace_id = ctx.trace_id.empty() ? "-" : ctx.trace_id;
  {
    std::lock_guard lock(state_mu_);
    if (session_id_ && !session_id_->empty()) event.session_id = *session_id_;
    else event.session_id = ctx.session_id.empty() ? "-" : ctx.session_id;
    event.window_id = window_id_;
    event.task_type = task_type_;
    event.runner_mode = runner_mode_;
  }
  event.source = source_;
  if (type == "error") {
    auto retry = event.data.find("will_retry");
    if (retry == event.data.end() || !retry->is_boolean() || !retry->get<bool>()) ++run_errors_emitted_;
  }
  if (on_event_) on_event_(event);
}

void AgentRunner::_emit_attempt_error(nlohmann::ordered_json data) {
  if (!holding_attempt_errors_) {
    _emit("error", std::move(data));
    return;
  }
  // An attempt ends at its first failure; a few are kept in case one reports twice.
  constexpr size_t kMaxHeldAttemptErrors = 4;
  if (held_attempt_errors_.size() < kMaxHeldAttemptErrors) held_attempt_errors_.push_back(std::move(data));
}

bool AgentRunner::_release_attempt_errors(bool will_retry) {
  std::vector<nlohmann::ordered_json> held;
  held.swap(held_attempt_errors_);
  for (auto& data : held) {
    if (will_retry && data.is_object()) data["will_retry"] = true;
    _emit("error", std::move(data));
  }
  return !held.empty();
}

AgentRunner::AttemptErrorScope::AttemptErrorScope(AgentRunner& runner)
    : runner_(runner), outer_(runner.holding_attempt_errors_) {
  runner_.holding_attempt_errors_ = true;
}

AgentRunner::AttemptErrorScope::~AttemptErrorScope() {
  try {
    runner_._release_attempt_errors(false);
  } catch (...) {
    // An event callback that throws loses its errors here, never the exception in flight.
  }
  runner_.holding_attempt_errors_ = outer_;
}

void AgentRunner::_replace_callbacks(RunnerEventCallback on_event, StopCallback should_stop) {
  on_event_ = std::move(on_event);
  should_stop_ = std::move(should_stop);
}

void AgentRunner::_cancel_retry_wait() {
  {
    std::lock_guard lock(retry_mu_);
    retry_cancelled_ = true;
  }
  retry_cv_.notify_all();
}

void AgentRunner::_clear_retry_cancel() {
  std::lock_guard lock(retry_mu_);
  retry_cancelled_ = false;
}

std::vector<std::string> AgentRunner::provider_queue(const std::optional<std::string>& primary) const {
  std::vector<std::string> queue;
  auto add = [&queue](const std::string& id) {
    if (!id.empty() && std::find(queue.begin(), queue.end(), id) == queue.end()) queue.push_back(id);
  };
  if (primary) add(*primary);
  for (const auto& id : fallback_provider_ids_) add(id);
  return queue;
}

bool AgentRunner::_wait_before_retry(std::chrono::milliseconds delay) {
  constexpr std::chrono::milliseconds kStopPoll{100};
  const auto deadline = std::chrono::steady_clock::now() + delay;
  for (;;) {
    if (should_stop()) return false;
    std::unique_lock lock(retry_mu_);
    const auto now = std::chrono::steady_clock::now();
    if (retry_cancelled_) return false;
    if (now >= deadline) return true;
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kStopPoll);
    if (retry_cv_.wait_for(lock, slice, [this] { return retry_cancelled_; })) return false;
  }
}

bool AgentRunner::_wait_for_api_retry(const CLIAPIError& error, int retry, std::chrono::milliseconds delay_unit,
                                      spdlog::logger& log, const std::function<void(int delay)>& log_retry) {
  if (should_stop()) return false;
  const int delay = RETRY_DELAYS[std::min<size_t>(static_cast<size_t>(retry), RETRY_DELAYS.size() - 1)];
  log_retry(delay);
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["error_type"] = error.error_type;
  data["message"] = error.message();
  data["attempt"] = retry + 1;
  data["max_retries"] = MAX_API_RETRIES;
  data["retry_in"] = delay;
  _emit("api_retry", std::move(data));
  if (_wait_before_retry(delay * delay_unit)) return true;
  log.info("等待重试时运行被停止，放弃重试");
  return false;
}

std::optional<std::string> AgentRunner::provider_instance_id() const {
  std::lock_guard lock(state_mu_);
  return provider_instance_id_;
}

void AgentRunner::set_provider_instance_id(std::optional<std::string> id) {
  std::lock_guard lock(state_mu_);
  provider_instance_id_ = std::move(id);
}

std::optional<std::string> AgentRunner::session_id() const {
  std::lock_guard lock(state_mu_);
  return session_id_;
}

void AgentRunner::set_session_id(std::optional<std::string> id) {
  std::lock_guard lock(state_mu_);
  session_id_ = std::move(id);
}

std::string AgentRunner::window_id() const {
  std::lock_guard lock(state_mu_);
  return window_id_;
}

void AgentRunner::set_window_id(std::string id) {
  std::lock_guard lock(state_mu_);
  window_id_ = std::move(id);
}

std::string AgentRunner::task_type() const {
  std::lock_guard lock(state_mu_);
  return task_type_;
}

void AgentRunner::set_task_type(std::string type) {
  std::lock_guard lock(state_mu_);
  task_type_ = std::move(type);
}

std::string AgentRunner::runner_mode() const {
  std::lock_guard lock(state_mu_);
  return runner_mode_;
}

void AgentRunner::set_runner_mode(std::string mode) {
  std::lock_guard lock(state_mu_);
  runner_mode_ = std::move(mode);
}

int64_t AgentRunner::tokens_used() const {
  std::lock_guard lock(state_mu_);
  return tokens_used_;
}

double AgentRunner::cost_usd() const {
  std::lock_guard lock(state_mu_);
  return cost_usd_;
}

double AgentRunner::last_turn_cost_usd() const {
  std::lock_guard lock(state_mu_);
  return last_turn_cost_usd_;
}

std::optional<double> AgentRunner::last_raw_cli_total_cost_usd() const {
  std::lock_guard lock(state_mu_);
  return last_raw_cli_total_cost_usd_;
}

std::string AgentRunner::last_cost_source() const {
  std::lock_guard lock(state_mu_);
  return last_cost_source_;
}

TurnStats AgentRunner::_current_turn_stats() const {
  std::lock_guard lock(state_mu_);
  return current_turn_stats_;
}

}  // namespace quorvanel
