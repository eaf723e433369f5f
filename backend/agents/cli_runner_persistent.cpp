// CLIAgentRunner: the persistent run, one coding task on one child with stream-JSON input,
// which the development engine can pause in the middle of its work and resume on the same
// child.

#include <utility>

#include "backend/agents/detail/agent_output_line.h"
#include "backend/agents/cli_runner.h"
#include "backend/agents/cli_settings_file.h"
#include "backend/agents/detail/cli_attempt_threads.h"
#include "backend/agents/cli_runner_attempt.h"
#include "backend/agents/detail/cli_stream_lines.h"
#include "backend/agents/run_state.h"
#include "backend/agents/runtime_events/adapters.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;

const NamedLogger cli_persistent_log{"cli_runner"};

constexpr const char* kPersistentResumeText = "请继续之前被中断的工作";

}  // namespace

struct CLIAgentRunner::PersistentAttempt : CLIAgentRunner::ChildAttempt {
  // A child still running at the end is killed and reaped as kill_and_reap does.
  explicit PersistentAttempt(CLIAgentRunner& r) : ChildAttempt(r, r.reaping_end(r.timings.kill_wait)) {}
  // The error-output reader, left by the clean-up, is joined by `life` (its reads ended).
  ~PersistentAttempt() { clean_up(); }

  std::string run(const std::string& cli, const std::string& system_prompt, const std::string& user_message,
                  const RunOptions& options) override;

 private:
  // Why the caller asks to stop: the run state's status; "stopped" without one (only
  // asked when should_stop() said so, or by the pause, where it means "not paused").
  std::string stop_reason() const {
    if (runner.project_state_) return runner.project_state_->status();
    return runner.should_stop() ? "stopped" : "";
  }
  void read_output(const RunOptions& options);
  // One JSON line of the output; false ends the reading.
  bool handle_line(const nlohmann::ordered_json& line, const RunOptions& options);
  // At the result of an interrupt: waits for the resume; false when reading must end.
  bool pause_until_resumed();
  void clean_up() noexcept;

  bool cleaned = false;
  std::optional<int> seen_status;  // the exit status clean-up found, before it killed
};

std::string CLIAgentRunner::PersistentAttempt::run(const std::string& cli, const std::string& system_prompt,
                                                   const std::string& user_message, const RunOptions& options) {
  const std::optional<nlohmann::json> record = runner.read_provider_record();
  // The workspace first: the session's MCP servers are read from what it renders.
  Environment env = runner.prepare_child_start(cli, record);
  const std::vector<std::string> argv =
      runner.stream_json_args(cli, system_prompt, child_tools(options.allowed_tools, options.read_only),
                              options.skip_permissions && !run_is_read_only(options), std::nullopt, record,
                              settings_file);
  runner.emit_agent_start(utf8_prefix(system_prompt, 200));
  runner._interrupted = false;
  runner._resume_event.clear();

  start_child(argv, env, [this] { return runner.should_stop() && stop_reason() != "paused"; });

  oj initialize = oj::object();
  initialize["type"] = "control_request";
  initialize["request_id"] = runner.next_control_request_id();
  initialize["request"] = oj{{"subtype", "initialize"}};
  runner._send_stdin(initialize);
  runner._send_stdin(cli_user_line(user_message));
  read_output(options);
  clean_up();

  if (stopped_by_user || runner.should_stop() || !seen_status || *seen_status == -9 || *seen_status == 0)
    return final_text;
  const std::string error_output = life.errors().collected(runner.timings.drain_after_exit);
  if (trim(error_output).empty()) return final_text;
  CLIAPIError error = cli_error_from_output(error_output, std::string(utf8_prefix(error_output, 500)));
  runner._emit_attempt_error(oj{{"message", error.message()}, {"error_type", error.error_type}});
  throw error;
}

void CLIAgentRunner::PersistentAttempt::read_output(const RunOptions& options) {
  read_metadata(*cli_persistent_log());
  const std::shared_ptr<ChildProcess>& child = life.child();
  const AgentReadEnd end = read_agent_output(*child, {
      .log = *cli_persistent_log(),
      .too_long_name = "CLI",
      .json_tool = "Claude Code",
      .drain_after_exit = runner.timings.drain_after_exit,
      .idle =
          [this](bool draining) {
            // A pause that came while the tool writes nothing (one that found no child yet to
            // interrupt, as the run started) reaches it here.
            if (!draining && runner.should_stop() && !runner._interrupted && stop_reason() == "paused")
              runner._interrupt_for_pause();
            return true;
          },
      .on_json = [&](oj& line) { return handle_line(line, options); },
  });
  // The tool ended its output: let it exit, so that clean-up sees how it ended.
  if (end == AgentReadEnd::kEof) child->wait_for(runner.timings.drain_after_exit);
}

bool CLIAgentRunner::PersistentAttempt::handle_line(const oj& line, const RunOptions& options) {
  const std::string type = text_field(line, "type");
  if (type == "control_response") return true;
  if (type == "permission_request") {
    runner.answer_permission_request(line, options.skip_permissions && !run_is_read_only(options),
                                     child_tools(options.allowed_tools, options.read_only), false);
    return true;
  }
  if (runner.should_stop()) {
    const std::string reason = stop_reason();
    if (reason != "paused") {
      stop_by_user();
      return false;
    }
    // A result the tool wrote before any interrupt ended its turn, and with it the task: no
    // result would follow an interrupt now, so it is handled below.
    if (!runner._interrupted && type != "result") {
      runner._interrupt_for_pause();
      // The line is skipped; what streamed before it was shown and is kept.
      if (type == "assistant" && stream.text_streamed) {
        final_text += std::exchange(stream.pending_text, std::string());
        stream.text_streamed = false;
      }
      return true;
    }
  }

  if (take_shared_line(type, line, options, {.with_metadata = true})) return true;
  if (type == "result") {
    // The result of an interrupt is the pause's, unless the vendor failed the request.
    if (cli_is_error_result(line, runner._interrupted)) runner.fail_error_result(line, stream);
    runner.account_stream_result(line, meta, false);
    if (!runner._interrupted) return false;  // the task is done
    // The message the interrupt cut gets no assistant line: what streamed of it was shown and
    // is kept.
    final_text += std::exchange(stream.pending_text, std::string());
    stream.text_streamed = false;
    return pause_until_resumed();
  } else if (type == "error") {
    auto [error_type, message] = cli_error_line_fields(line);
    runner._emit_attempt_error(oj{{"message", message}});
    throw CLIAPIError(error_type, message, dump_line(runner_field(line, "error")), 0, stream.tool_retried);
  }
  return true;
}

bool CLIAgentRunner::PersistentAttempt::pause_until_resumed() {
  cli_persistent_log()->info("持久运行已暂停，等待恢复 (pid={})", life.pid());
  bool child_dead = false;
  while (!runner._resume_event.wait_for(runner.timings.resume_wait_slice)) {
    if (!life.child()->running()) {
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
  cli_persistent_log()->info("持久运行恢复 (pid={})", life.pid());
  // Cleared before the tool goes on: a pause that comes once it works again interrupts it.
  runner._interrupted = false;
  runner._resume_event.clear();
  runner.emit_agent_start("(resumed)");
  runner._send_stdin(cli_user_line(kPersistentResumeText));
  return true;
}

void CLIAgentRunner::PersistentAttempt::clean_up() noexcept {
  if (cleaned) return;
  cleaned = true;
  // The status first: the kill ends a child that still waits for input (the normal case
  // after a finished task). Closing its input only after the kill keeps a writer that is
  // stuck on a full pipe from holding the clean-up up.
  seen_status = life.end();
  if (life.child()) life.child()->close_stdin();
  release(seen_status, /*join_threads=*/false);
}

std::string CLIAgentRunner::run_persistent(const std::string& system_prompt, const std::string& user_message,
                                           const RunOptions& options) {
  return _retry_persistent([&] { return _run_persistent_once(system_prompt, user_message, options); });
}

std::string CLIAgentRunner::_run_persistent_once(const std::string& system_prompt, const std::string& user_message,
                                                 const RunOptions& options) {
  PersistentAttempt attempt(*this);
  return attempt.run_guarded("CLI 持久运行失败", system_prompt, user_message, options);
}

}  // namespace quorvanel
