#include "backend/agents/cli_runner.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "backend/agents/agent_tree_end.h"
#include "backend/agents/detail/agent_output_line.h"
#include "backend/agents/cli_api_error.h"
#include "backend/agents/cli_pid_registry.h"
#include "backend/agents/cli_settings_file.h"
#include "backend/agents/context_error_utils.h"
#include "backend/agents/provider_retry.h"
#include "backend/agents/detail/cli_attempt_threads.h"
#include "backend/agents/detail/cli_stream_lines.h"
#include "backend/agents/detail/runner_parts.h"
#include "backend/agents/provider_type.h"
#include "backend/agents/runner_workspace.h"
#include "backend/foundation/settings/config.h"
#include "backend/workspace/ecosystem/platform_registry.h"
#include "backend/agents/run_state.h"
#include "backend/agents/runtime_events/adapters.h"
#include "backend/foundation/remote/exchange_rate_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/trace_context.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

auto cli_runner_log() {
  static auto l = get_logger("cli_runner");
  return l;
}

constexpr const char* kNoProviderText = "未配置可用的 provider，请先在设置中配置并选中一个 provider";
constexpr const char* kAllProvidersExhaustedText = "所有 provider 重试耗尽（含熔断跳过）";

// The legacy single-provider setting (`provider` with every required field of its kind in
// `provider_config`) is set up: a run without provider instances uses it.
bool cli_single_provider_set() {
  const std::string provider = config().provider();
  const BuiltinProviderKind* kind = find_builtin_provider_kind(provider);
  if (!kind) return false;
  const nlohmann::json all = config().provider_config();
  if (!all.is_object() || !all.contains(provider) || !all.at(provider).is_object()) return false;
  const nlohmann::json& fields = all.at(provider);
  for (std::string_view field : kind->required_fields) {
    auto it = fields.find(std::string(field));
    if (it == fields.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) return false;
  }
  return true;
}

}  // namespace

// One one-shot attempt: the child and everything that must not outlive it. The destructor is
// the clean-up, so every way out of the attempt runs it.
struct CLIAgentRunner::Attempt {
  explicit Attempt(CLIAgentRunner& r) : runner(r) {}
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  ~Attempt() { clean_up(); }

  std::string run(const std::string& cli, const std::string& system_prompt, const std::string& user_message,
                  const RunOptions& options);

 private:
  std::string read_output(const RunOptions& options);
  // One JSON line of the output; false ends the reading.
  bool handle_line(const nlohmann::ordered_json& line, const RunOptions& options);
  // The end of the attempt once the output ended: the reply, or the error of the exit.
  std::string settle_exit();
  void handle_result(const oj& line, const RunnerMetadata& meta, const std::string& currency);
  void stop_by_user();
  void start_stdin_writer(const std::string& message);
  void clean_up() noexcept;

  CLIAgentRunner& runner;
  std::unique_ptr<CliSettingsFile> settings_file;
  std::shared_ptr<ChildProcess> child;
  int pid = -1;
  bool registered = false;

  RunnerMetadata meta;
  nlohmann::ordered_json meta_json;
  std::string currency;
  int denials = 0;
  // Set by the result line: the tool has this long to end its output and exit.
  std::optional<std::chrono::steady_clock::time_point> result_deadline;

  std::string final_text;
  bool stopped_by_user = false;
  StreamState stream;

  CliStopWatchdog watchdog;
  CliStderrCollector stderr_reader;
  std::thread stdin_writer;
};

std::string CLIAgentRunner::Attempt::run(const std::string& cli, const std::string& system_prompt,
                                         const std::string& user_message, const RunOptions& options) {
  const std::optional<nlohmann::json> record = runner.read_provider_record();
  // The workspace first: the session's MCP servers are read from what it renders.
  Environment env = runner.prepare_child_start(cli, record);
  // The reply streams as it is written (the tool's partial messages).
  std::vector<std::string> argv = {cli, "--print", "--output-format", "stream-json", "--verbose",
                                   "--include-partial-messages"};
  const bool read_only = run_is_read_only(options);
  const bool skip_permissions = options.skip_permissions && !read_only;
  runner.add_session_file_args(argv, runner._build_platform_settings_json(skip_permissions), settings_file);
  if (record)
    if (std::string effort = text_field(*record, "effort"); !effort.empty()) argv.insert(argv.end(), {"--effort", effort});
  if (!system_prompt.empty()) argv.insert(argv.end(), {"--system-prompt", system_prompt});
  if (auto tools = child_tools(options.allowed_tools, options.read_only)) {
    // An empty list is no tools, never all of them.
    std::string joined;
    for (const auto& tool : *tools) joined += (joined.empty() ? "" : ",") + tool;
    argv.insert(argv.end(), {"--tools", joined});
  }
  if (skip_permissions)
    argv.insert(argv.end(), {"--dangerously-skip-permissions", "--permission-mode", "bypassPermissions"});
  if (auto session = runner.session_id(); session && !session->empty()) argv.insert(argv.end(), {"--resume", *session});

  runner.emit_agent_start(utf8_prefix(system_prompt, 200));

  child = runner.spawn_tool_child(argv, env);
  pid = child->pid();
  cli_pid_registry::register_pid(pid);
  registered = true;
  runner.announce_child(pid);

  watchdog.start(
      runner.timings.watchdog_interval, [this] { return runner.should_stop(); },
      [this] {
        if (child->running()) runner.kill_child_group();
      });
  stderr_reader.start(*child);
  start_stdin_writer(user_message);
  return read_output(options);
}

void CLIAgentRunner::Attempt::stop_by_user() {
  runner.kill_child_group();
  // What streamed of a message whose assistant line did not come was shown: it is kept.
  final_text += std::exchange(stream.pending_text, std::string());
  runner._emit("agent_text", oj{{"text", kCliStoppedByUserText}});
  stopped_by_user = true;
}

std::string CLIAgentRunner::Attempt::read_output(const RunOptions& options) {
  meta = runner._get_metadata();
  meta_json = meta.to_json();
  currency = runner_currency(meta.model, *cli_runner_log());
  const AgentReadEnd end = read_agent_output(*child, {
      .log = *cli_runner_log(),
      .too_long_name = "CLI",
      .json_tool = "Claude Code",
      .drain_after_exit = runner.timings.drain_after_exit,
      .stop_requested = [this] { return runner.should_stop(); },
      .wake_at = [this] { return result_deadline; },
      .idle =
          [this](bool) {
            if (!result_deadline || Clock::now() < *result_deadline) return true;
            cli_runner_log()->warn("CLI 输出结果后 {} ms 仍未结束，终止进程组 (pid={})",
                                   runner.timings.exit_wait.count(), pid);
            runner.kill_child_group();
            return false;
          },
      .on_json = [&](oj& line) { return handle_line(line, options); },
  });
  if (end == AgentReadEnd::kStopped) stop_by_user();
  return settle_exit();
}

bool CLIAgentRunner::Attempt::handle_line(const oj& line, const RunOptions& options) {
  const std::string type = text_field(line, "type");
  if (type == "assistant") {
    if (runner.should_stop()) {
      stop_by_user();
      return false;
    }
    // The tool's own message about a failed request: the error follows as its result.
    if (cli_is_api_error_message(line)) return true;
    runner.take_assistant_line(line, meta_json, currency, final_text, stream, options.max_turns);
  } else if (type == "user") {
    const oj& content = runner_field(runner_field(line, "message"), "content");
    if (!content.is_array()) return true;
    for (const auto& block : content) {
      if (text_field(block, "type") != "tool_result") continue;
      if (cli_is_permission_denial(cli_result_text(runner_field(block, "content"))) &&
          ++denials >= kCliMaxPermissionDenials) {
        runner._emit_attempt_error(oj{{"message", kCliPermissionEventText}});
        runner.kill_child_group();
        throw CLIAPIError("permission_error", kCliPermissionErrorText);
      }
      if (auto result = runner.adapter_.normalize_tool_result(block))
        runner._emit("tool_result", runtime_events::to_emit_data(*result));
    }
  } else if (type == "stream_event") {
    runner.emit_turn_start(line, stream, options.max_turns);
    runner.emit_text_delta(line, stream);
  } else if (type == "result") {
    if (cli_is_error_result(line)) runner.fail_error_result(line, stream);
    handle_result(line, meta, currency);
    if (!result_deadline) result_deadline = Clock::now() + runner.timings.exit_wait;
  } else if (type == "error") {
    auto [error_type, message] = cli_error_line_fields(line);
    if (is_context_overflow_error(message)) {
      error_type = CONTEXT_OVERFLOW_ERROR_TYPE;
      message = context_overflow_user_message("Claude CLI");
    }
    runner._emit_attempt_error(oj{{"message", message}, {"error_type", error_type}});
    throw CLIAPIError(error_type, message, dump_line(runner_field(line, "error")), 0, stream.tool_retried);
  } else if (type == "system") {
    runner.emit_system_line(line, stream);
  } else if (type == "permission_request") {
    cli_runner_log()->info("print 模式无法应答权限请求，已跳过: {}", json_text(runner_field(line, "request_id")));
  }
  return true;
}

std::string CLIAgentRunner::Attempt::settle_exit() {
  std::optional<int> code = child->wait_for(runner.timings.exit_wait);
  if (!code) {
    cli_runner_log()->warn("CLI 输出结束后 {} ms 仍未退出，终止进程组 (pid={})", runner.timings.exit_wait.count(), pid);
    runner.kill_child_group();
    child->wait_for(runner.timings.kill_wait);
    code = -1;
  }
  if (stopped_by_user || runner.killed_by_runner_ || runner.should_stop()) return final_text;
  if (*code != 0) {
    const std::string error_output = stderr_reader.collected(runner.timings.drain_after_exit);
    if (!trim(error_output).empty()) {
      oj summary = oj::object();
      summary["stderr"] = utf8_prefix(error_output, 1000);
      summary["return_code"] = *code;
      runner._emit("stderr_summary", std::move(summary));
      throw cli_error_from_output(
          error_output, "exit code " + std::to_string(*code) + ": " + std::string(utf8_prefix(error_output, 500)));
    }
    // Blank error output: a crash or a kill nobody here asked for (an error result failed the
    // attempt already).
    const std::string exit_text = "exit code " + std::to_string(*code);
    auto [error_type, message] = _classify_api_error(exit_text);
    runner._emit_attempt_error(oj{{"message", message}, {"error_type", error_type}});
    throw CLIAPIError(error_type, message, exit_text);
  }
  return final_text;
}

void CLIAgentRunner::Attempt::handle_result(const oj& line, const RunnerMetadata& meta, const std::string& currency) {
  const auto& adapter = runner.adapter_;
  std::optional<runtime_events::NormalizedUsage> usage;
  const oj& model_usage = runner_field(line, "modelUsage");
  if (model_usage.is_object() && !model_usage.empty()) {
    const oj& first = model_usage.begin().value();
    oj counts = oj::object();
    counts["input_tokens"] = runtime_events::_to_int(runner_field(first, "inputTokens"));
    counts["output_tokens"] = runtime_events::_to_int(runner_field(first, "outputTokens"));
    counts["cache_read_input_tokens"] = runtime_events::_to_int(runner_field(first, "cacheReadInputTokens"));
    counts["cache_creation_input_tokens"] = runtime_events::_to_int(runner_field(first, "cacheCreationInputTokens"));
    usage = adapter.normalize_usage(counts);
  } else {
    usage = adapter.normalize_usage(runner_field(line, "usage"));
  }
  TurnTokens tokens;
  if (usage) {
    tokens.input_tokens = usage->input_tokens;
    tokens.output_tokens = usage->output_tokens;
    tokens.cache_read_tokens = usage->cache_read_tokens;
    tokens.cache_creation_tokens = usage->cache_creation_tokens;
    tokens.reasoning_output_tokens = usage->reasoning_output_tokens;
  }
  {
    std::lock_guard lock(runner.state_mu_);
    runner.tokens_used_ =
        tokens.input_tokens + tokens.cache_read_tokens + tokens.cache_creation_tokens + tokens.output_tokens;
  }
  std::string session = text_field(line, "session_id");
  if (session.empty()) session = runner.session_id().value_or("");
  TurnCost cost = runner._resolve_turn_cost(meta.model, tokens.input_tokens, tokens.output_tokens,
                                            tokens.cache_read_tokens, tokens.cache_creation_tokens,
                                            runner_field(line, "total_cost_usd"),
                                            session.empty() ? std::nullopt : std::optional<std::string>(session));
  const int64_t images = runner._consume_next_turn_image_count();
  oj data = _build_agent_stats_payload(meta.model, tokens, cost, currency,
                                       exchange_rate_service().get_rate("USD", "CNY"),
                                       runner_field(line, "duration_ms"), runner_field(line, "num_turns"), session,
                                       meta, images);
  runner._emit("agent_stats", std::move(data));
  std::lock_guard lock(runner.state_mu_);
  runner.current_turn_stats_ = TurnStats{tokens.input_tokens, tokens.output_tokens, tokens.cache_read_tokens,
                                         tokens.cache_creation_tokens, cost.turn_cost_usd};
}

void CLIAgentRunner::Attempt::start_stdin_writer(const std::string& message) {
  // On a thread of its own, so that a child which writes before it reads cannot block us.
  stdin_writer = std::thread([child = child, message] {
    if (!message.empty()) child->write_stdin(message);
    child->close_stdin();
  });
}

void CLIAgentRunner::Attempt::clean_up() noexcept {
  watchdog.finish();
  if (child) {
    const std::optional<int> seen = child->poll();
    try {
      if (!seen) {
        runner.kill_child_group();
        child->wait_for(runner.timings.kill_wait);
      }
      // Whatever else of the group is left (a grandchild that ignores SIGTERM, a helper that
      // lingers after the tool exited) goes too.
      runner_kill_group_within(*child, runner.timings.kill_wait);
    } catch (const std::exception& e) {
      cli_runner_log()->error("终止 CLI 进程组失败: {}", e.what());
    }
    oj exited = oj::object();
    exited["pid"] = pid;
    exited["return_code"] = seen ? oj(*seen) : oj(nullptr);
    runner.emit_quietly("process_exited", std::move(exited));
    child->end_reads();
    if (stdin_writer.joinable()) stdin_writer.join();
    stderr_reader.join();
    runner.forget_current_child(child);
    child.reset();
  }
  if (registered) cli_pid_registry::unregister_pid(pid);
  if (runner.project_state_ && pid > 0) runner.project_state_->remove_cli_pid(pid);
  settings_file.reset();
}

std::shared_ptr<ChildProcess> CLIAgentRunner::spawn_tool_child(const std::vector<std::string>& argv,
                                                               const Environment& env) {
  // The project folder itself, never a stand-in: a folder that is gone fails the start.
  auto child = std::make_shared<ChildProcess>(argv, runner_child_options(project_dir_, env));
  std::lock_guard lock(process_mu_);
  process_ = child;
  last_pid_ = child->pid();
  return child;
}

CLIAgentRunner::CLIAgentRunner(std::filesystem::path project_dir, RunnerEventCallback on_event,
                               StopCallback should_stop, std::shared_ptr<RunState> project_state,
                               std::string agent_type, std::optional<std::string> provider_instance_id,
                               std::vector<std::string> fallback_provider_ids)
    : AgentRunner(std::move(project_dir), std::move(on_event), std::move(should_stop), std::move(project_state),
                  std::move(agent_type), std::move(provider_instance_id), std::move(fallback_provider_ids),
                  "cli_runner"),
      adapter_(runtime_events::get_runtime_event_adapter("claude")),
      interactive_(make_interactive(*this)) {
  trace_context::current().agent_type = agent_type_;
  try {
    sync_runner_skills(project_dir_);
  } catch (const std::exception& e) {
    cli_runner_log()->debug("同步项目技能失败: {}", e.what());
  }
}

CLIAgentRunner::CLIAgentRunner(PlainFolder, std::filesystem::path folder, RunnerEventCallback on_event,
                               StopCallback should_stop, std::optional<std::string> provider_instance_id)
    : AgentRunner(std::move(folder), std::move(on_event), std::move(should_stop), nullptr, "unknown",
                  std::move(provider_instance_id), {}, "cli_runner"),
      renders_workspace_(false),
      adapter_(runtime_events::get_runtime_event_adapter("claude")),
      interactive_(make_interactive(*this)) {
  trace_context::current().agent_type = agent_type_;
}

CLIAgentRunner::~CLIAgentRunner() {
  shut_down_interactive();
  kill_child_group();
}

std::vector<std::string> CLIAgentRunner::_provider_queue() const {
  std::optional<std::string> primary = provider_instance_id();
  if (!primary || primary->empty()) primary = config().selected_custom_id();
  return provider_queue(primary);
}

bool CLIAgentRunner::wait_for_retry(const CLIAPIError& error, int retry) {
  return _wait_for_api_retry(error, retry, timings.retry_delay_unit, *cli_runner_log(), [&](int delay) {
    cli_runner_log()->warn("模型 API 错误 ({})，{} 秒后第 {}/{} 次重试: {}", error.error_type, delay, retry + 1,
                           MAX_API_RETRIES, error.message());
  });
}

std::string CLIAgentRunner::run(const std::string& system_prompt, const std::string& user_message,
                                const RunOptions& options) {
  // No provider instance to go over, but the single-provider setting: the run uses it, with the
  // retries of a persistent run.
  if (_provider_queue().empty() && cli_single_provider_set())
    return _retry_persistent([&] { return _run_once(system_prompt, user_message, options); });
  return _run_over_providers<CLIAPIError>({
      .log = *cli_runner_log(),
      .queue = [this] { return _provider_queue(); },
      .cross_type_refusal = [this](const std::string& provider) -> std::optional<std::string> {
        const std::string type = _resolve_provider_type(provider);
        if (_normalize_provider_type(type) == "claude") return std::nullopt;
        return "切换到 " + type + " 类型 provider " + provider + "，需要外层处理";
      },
      .attempt = [&] { return _run_once(system_prompt, user_message, options); },
      .wait = [this](const CLIAPIError& error, int retry) { return wait_for_retry(error, retry); },
      .exhausted_text = kAllProvidersExhaustedText,
      .no_provider_text = kNoProviderText,
  });
}

std::string CLIAgentRunner::_retry_persistent(const std::function<std::string()>& attempt) {
  _clear_retry_cancel();
  AttemptErrorScope attempt_errors(*this);
  for (int k = 0;; ++k) {
    try {
      return attempt();
    } catch (const CLIAPIError& e) {
      const bool final_failure = _interrupted || should_stop() || e.retried_by_tool ||
                                 !provider_retry_type_in(e.error_type, RETRYABLE_TYPES) || k == MAX_API_RETRIES;
      _release_attempt_errors(!final_failure);
      if (final_failure) throw CLIAPIError(e.error_type, e.message(), e.detail, k);
      if (!wait_for_retry(e, k)) throw CLIAPIError(e.error_type, e.message(), e.detail, k);
    }
  }
}

std::string CLIAgentRunner::_run_once(const std::string& system_prompt, const std::string& user_message,
                                      const RunOptions& options) {
  const std::string cli = _find_cli();
  killed_by_runner_ = false;
  Attempt attempt(*this);
  try {
    return attempt.run(cli, system_prompt, user_message, options);
  } catch (const CLIAPIError&) {
    throw;  // its event is out already (or held for the retry loop to decide on)
  } catch (const std::exception& e) {
    cli_runner_log()->error("CLI 运行失败: {}", e.what());
    emit_quietly("error", oj{{"message", e.what()}});
    throw;
  }
}

void CLIAgentRunner::_kill_process_tree() {
  _cancel_retry_wait();
  kill_child_group();
}

void CLIAgentRunner::kill_child_group() {
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lock(process_mu_);
    child = process_;
  }
  if (!child) return;
  try {
    if (!child->poll()) killed_by_runner_ = true;
    // SIGTERM first, so that the tool ends the commands it started; then whatever of its tree
    // is left, in its group or not, goes (agent_tree_end.h).
    end_agent_tree(child, "claude");
    child->end_reads();
  } catch (const std::exception& e) {
    cli_runner_log()->error("终止 CLI 进程树失败: {}", e.what());
  }
}

std::optional<int> CLIAgentRunner::process_pid() const {
  std::lock_guard lock(process_mu_);
  return last_pid_;
}

bool CLIAgentRunner::is_process_alive() const {
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lock(process_mu_);
    child = process_;
  }
  return child && child->running();
}

}  // namespace quorvanel
