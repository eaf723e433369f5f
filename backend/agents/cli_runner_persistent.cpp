// CLIAgentRunner: the persistent run, one coding task on one child with stream-JSON input,
// which the development engine can pause in the middle of its work and resume on the same
// child.
#include <condition_variable>
#include <thread>

#include "backend/agents/detail/agent_output_line.h"
#include "backend/agents/cli_pid_registry.h"
#include "backend/agents/cli_runner.h"
#include "backend/agents/cli_settings_file.h"
#include "backend/agents/detail/cli_stream_lines.h"
#include "backend/agents/runner_workspace.h"
#include "backend/foundation/orchestrator/project_state.h"
#include "backend/agents/runtime_events/adapters.h"
#include "backend/foundation/remote/exchange_rate_service.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;
using std::chrono::milliseconds;

auto cli_persistent_log() {
  static auto l = get_logger("cli_runner");
  return l;
}

constexpr const char* kPersistentResumeText = "请继续之前被中断的工作";

}  // namespace

struct CLIAgentRunner::PersistentAttempt {
  explicit PersistentAttempt(CLIAgentRunner& r) : runner(r) {}
  PersistentAttempt(const PersistentAttempt&) = delete;
  PersistentAttempt& operator=(const PersistentAttempt&) = delete;
  ~PersistentAttempt() {
    clean_up();
    if (stderr_reader.joinable()) {
      child->end_reads();
      stderr_reader.join();
    }
  }

  std::string run(const std::string& cli, const std::string& system_prompt, const std::string& user_message,
                  const RunOptions& options);

  void emit_quietly(const std::string& type, oj data) noexcept {
    try {
      runner._emit(type, std::move(data));
    } catch (const std::exception& e) {
      cli_persistent_log()->error("on_event 回调失败 ({}): {}", type, e.what());
    } catch (...) {
      cli_persistent_log()->error("on_event 回调失败 ({})", type);
    }
  }

 private:
  // Why the caller asks to stop: the run state's status; "stopped" without one (only
  // asked when should_stop() said so, or by the pause, where it means "not paused").
  std::string stop_reason() const {
    if (runner.project_state_) return runner.project_state_->status();
    return runner.should_stop() ? "stopped" : "";
  }
  void read_output(const RunOptions& options);
  void stop_by_user();
  // At the result of an interrupt: waits for the resume; false when reading must end.
  bool pause_until_resumed();
  void start_watchdog();
  void start_stderr_reader();
  std::string collected_stderr(milliseconds wait);
  void clean_up() noexcept;

  CLIAgentRunner& runner;
  std::unique_ptr<CliSettingsFile> settings_file;
  std::shared_ptr<ChildProcess> child;
  int pid = -1;
  bool registered = false;
  bool cleaned = false;
  std::optional<int> seen_status;  // the exit status clean-up found, before it killed

  std::string final_text;
  bool stopped_by_user = false;

  std::mutex watch_mu;
  std::condition_variable watch_cv;
  bool finished = false;  // guarded by watch_mu
  std::thread watchdog;

  std::mutex err_mu;
  std::condition_variable err_cv;
  std::string stderr_text;   // guarded by err_mu
  bool stderr_done = false;  // guarded by err_mu
  std::thread stderr_reader;
};

std::string CLIAgentRunner::PersistentAttempt::run(const std::string& cli, const std::string& system_prompt,
                                                   const std::string& user_message, const RunOptions& options) {
  std::optional<nlohmann::json> record;
  try {
    record = runner.provider_record();
  } catch (const std::exception& e) {
    cli_persistent_log()->warn("读取 provider 实例失败: {}", e.what());
  }
  const std::vector<std::string> argv = runner.stream_json_args(
      cli, system_prompt, options.allowed_tools, options.skip_permissions, std::nullopt, record, settings_file);
  Environment env = runner._build_cli_env(cli);
  runner._reset_cost_tracking_for_process();
  if (runner.renders_workspace_) prepare_workspace_before_start(runner.project_dir_, "claude", record);

  oj start = oj::object();
  start["system_prompt_preview"] = utf8_prefix(system_prompt, 200);
  start["loaded_skills"] = runner._loaded_skills();
  runner._emit("agent_start", std::move(start));
  runner._interrupted = false;
  runner._resume_event.clear();

  child = runner.spawn_tool_child(argv, env);
  pid = child->pid();
  cli_pid_registry::register_pid(pid);
  registered = true;
  oj spawned = oj::object();
  spawned["pid"] = pid;
  spawned["cwd"] = runner.project_dir_.string();
  runner._emit("process_spawned", std::move(spawned));
  if (runner.project_state_) runner.project_state_->add_cli_pid(pid);

  oj initialize = oj::object();
  initialize["type"] = "control_request";
  initialize["request_id"] = runner.next_control_request_id();
  initialize["request"] = oj{{"subtype", "initialize"}};
  runner._send_stdin(initialize);
  start_watchdog();
  start_stderr_reader();
  runner._send_stdin(cli_user_line(user_message));
  read_output(options);
  clean_up();

  if (stopped_by_user || runner.should_stop() || !seen_status || *seen_status == -9 || *seen_status == 0)
    return final_text;
  const std::string error_output = collected_stderr(runner.timings.drain_after_exit);
  if (trim(error_output).empty()) return final_text;
  CLIAPIError error = cli_error_from_output(error_output, std::string(utf8_prefix(error_output, 500)));
  runner._emit_attempt_error(oj{{"message", error.message()}, {"error_type", error.error_type}});
  throw error;
}

void CLIAgentRunner::PersistentAttempt::stop_by_user() {
  runner.kill_child_group();
  runner._emit("agent_text", oj{{"text", kCliStoppedByUserText}});
  stopped_by_user = true;
}

void CLIAgentRunner::PersistentAttempt::read_output(const RunOptions& options) {
  const RunnerMetadata meta = runner._get_metadata();
  const oj meta_json = meta.to_json();
  std::string currency = "USD";
  try {
    currency = get_currency(meta.model);
  } catch (const std::exception& e) {
    cli_persistent_log()->debug("读取计费币种失败: {}", e.what());
  }
  const auto& adapter = runner.adapter_;
  int turn = 0;
  int denials = 0;
  std::optional<std::chrono::steady_clock::time_point> drain_deadline;
  std::string text;

  for (;;) {
    ReadStatus status = child->read_line(ChildStream::kStdout, text, kCliReadWake);
    if (status == ReadStatus::kEof) {
      // The tool ended its output: let it exit, so that clean-up sees how it ended.
      child->wait_for(runner.timings.drain_after_exit);
      return;
    }
    if (status == ReadStatus::kTimeout) {
      // The tool itself is gone but a leftover of its group keeps the pipe open.
      const auto now = std::chrono::steady_clock::now();
      if (!drain_deadline && child->poll()) drain_deadline = now + runner.timings.drain_after_exit;
      if (drain_deadline && now >= *drain_deadline) return;
      continue;
    }
    if (status == ReadStatus::kTooLong) {
      cli_persistent_log()->warn("CLI 输出行超过 {} 字节，已跳过", CLI_MAX_LINE_BYTES);
      continue;
    }
    if (trim(text).empty()) continue;
    AgentOutputLine output = read_agent_output_line(text, "Claude Code");
    if (!output.value || !output.value->is_object()) continue;
    oj line = std::move(*output.value);
    const std::string type = text_field(line, "type");
    if (type == "control_response") continue;
    if (type == "permission_request") {
      runner.answer_permission_request(line, options.skip_permissions, options.allowed_tools, false);
      continue;
    }
    if (runner.should_stop()) {
      const std::string reason = stop_reason();
      if (reason != "paused") {
        stop_by_user();
        return;
      }
      if (!runner._interrupted) {
        runner._send_interrupt();
        runner._interrupted = true;
        continue;
      }
    }

    if (type == "assistant") {
      ++turn;
      runner._emit("turn_start", oj{{"turn", turn}, {"max_turns", options.max_turns}});
      const oj& message = cli_field(line, "message");
      const oj& content = cli_field(message, "content");
      if (content.is_array()) {
        for (const auto& block : content) {
          const std::string block_type = text_field(block, "type");
          if (block_type == "text") {
            std::string block_text = text_field(block, "text");
            final_text += block_text;
            runner._emit("agent_text", oj{{"text", std::move(block_text)}});
          } else if (block_type == "tool_use") {
            if (auto call = adapter.normalize_tool_call(block)) {
              oj data = runtime_events::to_emit_data(*call);
              cli_merge(data, meta_json);
              runner._emit("tool_call", std::move(data));
            }
          }
        }
      }
      if (auto usage = adapter.normalize_usage(cli_field(message, "usage"))) {
        oj data = runtime_events::to_emit_data(*usage);
        data["cost_usd"] = 0;
        std::string session = text_field(message, "session_id");
        if (session.empty()) session = runner.session_id().value_or("");
        data["session_id"] = session;
        data["currency"] = currency;
        data["exchange_rate"] = exchange_rate_service().get_rate("USD", "CNY");
        cli_merge(data, meta_json);
        runner._emit("agent_usage", std::move(data));
      }
    } else if (type == "user") {
      const oj& content = cli_field(cli_field(line, "message"), "content");
      if (!content.is_array()) continue;
      for (const auto& block : content) {
        if (text_field(block, "type") != "tool_result") continue;
        const oj& result_content = cli_field(block, "content");
        if (result_content.is_string() && cli_is_permission_denial(result_content.get<std::string>()) &&
            ++denials >= kCliMaxPermissionDenials) {
          runner._emit_attempt_error(oj{{"message", kCliPermissionEventText}});
          runner.kill_child_group();
          throw CLIAPIError("permission_error", kCliPermissionErrorText);
        }
        if (auto result = adapter.normalize_tool_result(block)) {
          oj data = runtime_events::to_emit_data(*result);
          cli_merge(data, meta_json);
          runner._emit("tool_result", std::move(data));
        }
      }
    } else if (type == "result") {
      if (cli_is_error_result(line)) {
        std::string error_text = json_text(cli_field(line, "result"));
        if (trim(error_text).empty()) error_text = kCliEmptyErrorResultText;
        auto [error_type, message] = _classify_api_error(error_text);
        runner._emit_attempt_error(oj{{"message", message}, {"error_type", error_type}});
        throw CLIAPIError(error_type, message, error_text);
      }
      runner.account_stream_result(line, meta, false);
      if (!runner._interrupted) return;  // the task is done
      if (!pause_until_resumed()) return;
    } else if (type == "error") {
      auto [error_type, message] = cli_error_line_fields(line);
      runner._emit_attempt_error(oj{{"message", message}});
      throw CLIAPIError(error_type, message, dump_line(cli_field(line, "error")));
    } else if (type == "system") {
      const std::string subtype = text_field(line, "subtype");
      if (!subtype.empty()) {
        oj data = oj::object();
        data["subtype"] = subtype;
        data["status"] = json_text(cli_field(line, "status"));
        data["message"] = json_text(cli_field(line, "message"));
        runner._emit("system_message", std::move(data));
      }
    }
  }
}

bool CLIAgentRunner::PersistentAttempt::pause_until_resumed() {
  cli_persistent_log()->info("持久运行已暂停，等待恢复 (pid={})", pid);
  bool child_dead = false;
  while (!runner._resume_event.wait_for(runner.timings.resume_wait_slice)) {
    if (!child->running()) {
      child_dead = true;
      break;
    }
    if (stop_reason() == "stopped") {
      runner.kill_child_group();
      stopped_by_user = true;
      break;
    }
  }
  if (stopped_by_user || child_dead) return false;
  if (stop_reason() == "stopped") {
    runner.kill_child_group();
    stopped_by_user = true;
    return false;
  }
  cli_persistent_log()->info("持久运行恢复 (pid={})", pid);
  oj start = oj::object();
  start["system_prompt_preview"] = "(resumed)";
  start["loaded_skills"] = runner._loaded_skills();
  runner._emit("agent_start", std::move(start));
  runner._send_stdin(cli_user_line(kPersistentResumeText));
  runner._interrupted = false;
  runner._resume_event.clear();
  return true;
}

void CLIAgentRunner::PersistentAttempt::start_watchdog() {
  watchdog = std::thread([this] {
    std::unique_lock lock(watch_mu);
    for (;;) {
      if (watch_cv.wait_for(lock, runner.timings.watchdog_interval, [this] { return finished; })) return;
      lock.unlock();
      bool stop = false;
      try {
        stop = runner.should_stop() && stop_reason() != "paused";
      } catch (const std::exception& e) {
        cli_persistent_log()->error("should_stop 回调失败，终止 CLI: {}", e.what());
        stop = true;
      } catch (...) {
        cli_persistent_log()->error("should_stop 回调失败，终止 CLI");
        stop = true;
      }
      if (stop) {
        if (child->running()) runner.kill_child_group();
        return;
      }
      lock.lock();
    }
  });
}

void CLIAgentRunner::PersistentAttempt::start_stderr_reader() {
  stderr_reader = std::thread([this] {
    std::string line;
    while (child->read_line(ChildStream::kStderr, line) != ReadStatus::kEof) {
      std::lock_guard lock(err_mu);
      if (stderr_text.size() < CLI_MAX_STDERR_BYTES) {
        stderr_text.append(line, 0, CLI_MAX_STDERR_BYTES - stderr_text.size());
        stderr_text += '\n';
      }
    }
    std::lock_guard lock(err_mu);
    stderr_done = true;
    err_cv.notify_all();
  });
}

std::string CLIAgentRunner::PersistentAttempt::collected_stderr(milliseconds wait) {
  {
    std::unique_lock lock(err_mu);
    if (!err_cv.wait_for(lock, wait, [this] { return stderr_done; })) {
      lock.unlock();
      if (child) child->end_reads();
    }
  }
  if (stderr_reader.joinable()) stderr_reader.join();
  std::lock_guard lock(err_mu);
  return stderr_text;
}

void CLIAgentRunner::PersistentAttempt::clean_up() noexcept {
  if (cleaned) return;
  cleaned = true;
  {
    std::lock_guard lock(watch_mu);
    finished = true;
  }
  watch_cv.notify_all();
  if (watchdog.joinable()) watchdog.join();
  if (child) {
    // The status first: the kill below ends a child that still waits for input (the normal
    // case after a finished task). Closing its input only after the kill keeps a writer that
    // is stuck on a full pipe from holding the clean-up up.
    seen_status = child->poll();
    runner.kill_and_reap(child, runner.timings.kill_wait);
    child->close_stdin();
    oj exited = oj::object();
    exited["pid"] = pid;
    exited["return_code"] = seen_status ? oj(*seen_status) : oj(nullptr);
    emit_quietly("process_exited", std::move(exited));
    std::lock_guard lock(runner.process_mu_);
    if (runner.process_ == child) runner.process_.reset();
  }
  if (registered) cli_pid_registry::unregister_pid(pid);
  if (runner.project_state_ && pid > 0) runner.project_state_->remove_cli_pid(pid);
  settings_file.reset();
}

std::string CLIAgentRunner::run_persistent(const std::string& system_prompt, const std::string& user_message,
                                           const RunOptions& options) {
  return _retry_persistent([&] { return _run_persistent_once(system_prompt, user_message, options); });
}

std::string CLIAgentRunner::_run_persistent_once(const std::string& system_prompt, const std::string& user_message,
                                                 const RunOptions& options) {
  const std::string cli = _find_cli();
  killed_by_runner_ = false;
  PersistentAttempt attempt(*this);
  try {
    return attempt.run(cli, system_prompt, user_message, options);
  } catch (const CLIAPIError&) {
    throw;  // its event is out already
  } catch (const std::exception& e) {
    cli_persistent_log()->error("CLI 持久运行失败: {}", e.what());
    attempt.emit_quietly("error", oj{{"message", e.what()}});
    throw;
  }
}

}  // namespace quorvanel
