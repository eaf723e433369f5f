/*
 * Runs a command-line child for one prompt, turns its JSON output lines into the runner's events
 * and settles the outcome from the child's exit. _run_once makes an Attempt and calls run_guarded,
 * which finds the tool and calls run; run starts the child, feeds it the message and reads it, and
 * settle_exit then returns the text or throws. A line goes to take_shared_line first, and
 * handle_line treats the types it declines. The state of the reading stays in the attempt, while
 * token counts and turn stats go to the runner under state_mu_. read_metadata has to come before
 * the first line, since events and cost use what it fills in.
 */
#include "backend/agents/cli_runner_attempt.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "backend/agents/cli_api_error.h"
#include "backend/agents/context_error_utils.h"
#include "backend/agents/detail/agent_output_line.h"
#include "backend/agents/detail/cli_stream_lines.h"
#include "backend/agents/detail/runner_parts.h"
#include "backend/agents/run_state.h"
#include "backend/agents/runtime_events/adapters.h"
#include "backend/foundation/remote/exchange_rate_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

const NamedLogger cli_attempt_log{"cli_runner"};

}  // namespace

// One one-shot attempt: the child and everything that must not outlive it. The destructor is
// the clean-up, so every way out of the attempt runs it.
struct CLIAgentRunner::Attempt : CLIAgentRunner::ChildAttempt {
  // child_end is static because its result is an argument of the base's constructor: nothing of
  // this object exists yet when it runs.
  explicit Attempt(CLIAgentRunner& r) : ChildAttempt(r, child_end(r)) {}
  // The argument is evaluated first, so the child is ended before release joins the threads that
  // still read from it.
  ~Attempt() { release(life.end(), /*join_threads=*/true); }

  std::string run(const std::string& cli, const std::string& system_prompt, const std::string& user_message,
                  const RunOptions& options) override;

 private:
  std::string read_output(const RunOptions& options);
  // One JSON line of the output; false ends the reading.
  bool handle_line(const nlohmann::ordered_json& line, const RunOptions& options);
  // The end of the attempt once the output ended: the reply, or the error of the exit.
  std::string settle_exit();
  void handle_result(const oj& line, const RunnerMetadata& meta, const std::string& currency);
  // A child still running at the end: its group killed (the runner's kill), waited for.
  static AgentChildEnd child_end(CLIAgentRunner& r) {
    // The child passed in is not used: the kill acts on the runner's current child, so it has to
    // happen before release takes that child from the runner. The lambda holds the runner by
    // reference and needs it alive until the attempt is gone.
    return {.stop = [&r](const std::shared_ptr<ChildProcess>&) { r.kill_child_group(); },
            .stop_wait = r.timings.kill_wait,
            .group_wait = r.timings.kill_wait,
            .failure_words = "终止 CLI 进程组失败"};
  }

  // Set by the result line: the tool has this long to end its output and exit.
  std::optional<std::chrono::steady_clock::time_point> result_deadline;
};

std::string CLIAgentRunner::Attempt::run(const std::string& cli, const std::string& system_prompt,
                                         const std::string& user_message, const RunOptions& options) {
  // Read once, so that the child's environment and the --effort argument rest on the same record.
  // The settings document further down reads the record itself, through provider_record.
  const std::optional<nlohmann::json> record = runner.read_provider_record();
  // The workspace first: the session's MCP servers are read from what it renders.
  Environment env = runner.prepare_child_start(cli, record);
  // The reply streams as it is written (the tool's partial messages).
  std::vector<std::string> argv = {cli, "--print", "--output-format", "stream-json", "--verbose",
                                   "--include-partial-messages"};
  // Read-only wins over the bypass: with skip_permissions set on a read-only run the local flag is
  // false, and both the settings document and the arguments leave the bypass out.
  const bool read_only = run_is_read_only(options);
  const bool skip_permissions = options.skip_permissions && !read_only;
  // The arguments hold only the paths of the files. settings_file is a member so that the files
  // last until release, well after the child has opened them.
  runner.add_session_file_args(argv, runner._build_platform_settings_json(skip_permissions), settings_file);
  if (record)
    if (std::string effort = text_field(*record, "effort"); !effort.empty()) argv.insert(argv.end(), {"--effort", effort});
  if (!system_prompt.empty()) argv.insert(argv.end(), {"--system-prompt", system_prompt});
  // Without a value no --tools argument is passed, which leaves the choice to the tool; that
  // differs from an empty list.
  if (auto tools = child_tools(options.allowed_tools, options.read_only)) {
    // An empty list is no tools, never all of them.
    std::string joined;
    // The comma goes in only once something has been written: "Read" and "Grep" give "Read,Grep",
    // and an empty list gives an empty argument after --tools.
    for (const auto& tool : *tools) joined += (joined.empty() ? "" : ",") + tool;
    argv.insert(argv.end(), {"--tools", joined});
  }
  if (skip_permissions)
    argv.insert(argv.end(), {"--dangerously-skip-permissions", "--permission-mode", "bypassPermissions"});
  // An absent and an empty session id both mean a new conversation.
  if (auto session = runner.session_id(); session && !session->empty()) argv.insert(argv.end(), {"--resume", *session});

  // Goes out before the child exists, so it precedes every event made from the child's output. If
  // the start then fails, it has gone out all the same.
  runner.emit_agent_start(utf8_prefix(system_prompt, 200));
  start_child(argv, env, [this] { return runner.should_stop(); });
  // The message travels by standard input, outside the system's limit on the length of arguments,
  // which the system prompt in argv is subject to.
  life.feed_stdin(user_message);
  return read_output(options);
}

// life is the last member declared, so it is built after the text, the stream state and the
// settings file, and destroyed before them.
CLIAgentRunner::ChildAttempt::ChildAttempt(CLIAgentRunner& r, AgentChildEnd end)
    : runner(r), life(exit_announcing_setup(r, std::move(end))) {}

AgentChildSetup CLIAgentRunner::ChildAttempt::exit_announcing_setup(CLIAgentRunner& r, AgentChildEnd end) {
  AgentChildSetup setup = r.child_setup(std::move(end));
  // Captures the runner and not the attempt, so it does not depend on the attempt's own state at
  // release. An unknown status goes out as a null return_code. The quiet emit suits release, which
  // is noexcept and must let nothing out.
  setup.on_exited = [&r](int pid, std::optional<int> seen) {
    oj exited = oj::object();
    exited["pid"] = pid;
    exited["return_code"] = json_or_null<oj>(seen);
    r.emit_quietly("process_exited", std::move(exited));
  };
  return setup;
}

void CLIAgentRunner::ChildAttempt::start_child(const std::vector<std::string>& argv, const Environment& env,
                                               std::function<bool()> stop_test) {
  // The project folder itself, never a stand-in: a folder that is gone fails the start.
  life.start(argv, runner_child_options(runner.project_dir_, env));
  // Both callables run on the watchdog's thread and use the attempt, so that thread has to be
  // joined before the attempt's members go. The running test keeps the kill away from a child that
  // has already exited.
  life.watch(runner.timings.watchdog_interval, std::move(stop_test), [this] {
    if (life.child()->running()) runner.kill_child_group();
  });
  life.read_errors();
}

// The order matters: meta_json is a snapshot of meta, and the currency is looked up from its
// model. A later change of meta would reach neither of them.
void CLIAgentRunner::ChildAttempt::read_metadata(spdlog::logger& log) {
  meta = runner._get_metadata();
  meta_json = meta.to_json();
  currency = runner_currency(meta.model, log);
}

bool CLIAgentRunner::ChildAttempt::take_shared_line(const std::string& type, const oj& line, const RunOptions& options,
                                                   ToolResultReading reading) {
  if (type == "assistant") {
    // The tool's own message about a failed request: the error follows as its result.
    if (cli_is_api_error_message(line)) return true;
    runner.take_assistant_line(line, meta_json, currency, final_text, stream, options.max_turns);
  } else if (type == "user") {
    const oj& content = runner_field(runner_field(line, "message"), "content");
    // A user line whose content is plain text holds no tool results; it still counts as taken, so
    // the caller does not look at it again.
    if (!content.is_array()) return true;
    for (const auto& block : content) {
      if (text_field(block, "type") != "tool_result") continue;
      const oj& result_content = runner_field(block, "content");
      // With denials_in_text_blocks false, a result made of blocks is not counted as a denial,
      // whatever its text says.
      const bool denial = (reading.denials_in_text_blocks || result_content.is_string()) &&
                          cli_is_permission_denial(cli_result_text(result_content));
      // The count runs over the whole attempt and a successful result does not reset it. With a
      // limit of 3, the first two denials go on as ordinary results; the third emits the error,
      // ends the group and throws, so its own "tool_result" is not sent. The error event goes
      // first because nothing after the throw would send it.
      if (denial && ++denials >= kCliMaxPermissionDenials) {
        runner._emit_attempt_error(oj{{"message", kCliPermissionEventText}});
        runner.kill_child_group();
        throw CLIAPIError("permission_error", kCliPermissionErrorText);
      }
      // A block the adapter cannot normalize gives no event, and the loop goes on with the next
      // one.
      if (auto result = runner.adapter_.normalize_tool_result(block)) {
        oj data = runtime_events::to_emit_data(*result);
        if (reading.with_metadata) runner_merge(data, meta_json);
        runner._emit("tool_result", std::move(data));
      }
    }
  } else if (type == "stream_event") {
    // The turn start is tried before the text, so that a turn is announced before its first delta.
    runner.emit_turn_start(line, stream, options.max_turns);
    runner.emit_text_delta(line, stream);
  } else if (type == "system") {
    runner.emit_system_line(line, stream);
  } else {
    return false;
  }
  return true;
}

void CLIAgentRunner::ChildAttempt::stop_by_user() {
  runner.kill_child_group();
  // Text that streamed without its assistant line is still in pending_text. With final_text "Done.
  // " and pending "Next I", the result is "Done. Next I". The exchange empties the pending text,
  // so a second call cannot append it again.
  final_text += std::exchange(stream.pending_text, std::string());
  runner._emit("agent_text", oj{{"text", kCliStoppedByUserText}});
  // settle_exit reads this flag to return the text instead of taking the killed child's status for
  // a failure.
  stopped_by_user = true;
}

// The files go last: the child was given their paths, so life has to let go of the child first.
void CLIAgentRunner::ChildAttempt::release(std::optional<int> seen, bool join_threads) noexcept {
  life.release(seen, join_threads);
  settings_file.reset();
}

std::string CLIAgentRunner::Attempt::read_output(const RunOptions& options) {
  read_metadata(*cli_attempt_log());
  // The callbacks hold this attempt and the options by reference, which works because the reading
  // is over when the call returns.
  const AgentReadEnd end = read_agent_output(*life.child(), {
      .log = *cli_attempt_log(),
      .too_long_name = "CLI",
      .json_tool = "Claude Code",
      .drain_after_exit = runner.timings.drain_after_exit,
      .stop_requested = [this] { return runner.should_stop(); },
      .wake_at = [this] { return result_deadline; },
      .idle =
          [this](bool) {
            // Before a result line there is no deadline, and silence alone does not end the
            // reading. With an exit_wait of 5 s and a result at second 10, an idle call at second
            // 12 reads on, while one at second 15 or later ends the group and the reading.
            if (!result_deadline || Clock::now() < *result_deadline) return true;
            cli_attempt_log()->warn("CLI 输出结果后 {} ms 仍未结束，终止进程组 (pid={})",
                                   runner.timings.exit_wait.count(), life.pid());
            runner.kill_child_group();
            return false;
          },
      .on_json = [&](oj& line) { return handle_line(line, options); },
  });
  // Covers a stop noticed by the reader between lines; where handle_line notices it, it has called
  // stop_by_user itself.
  if (end == AgentReadEnd::kStopped) stop_by_user();
  return settle_exit();
}

bool CLIAgentRunner::Attempt::handle_line(const oj& line, const RunOptions& options) {
  const std::string type = text_field(line, "type");
  // Tested before the line is taken: the message's streamed text is then still pending, and
  // stop_by_user keeps it. Taking the line first would also announce a message that came after the
  // stop.
  if (type == "assistant" && runner.should_stop()) {
    stop_by_user();
    return false;
  }
  if (take_shared_line(type, line, options, {.denials_in_text_blocks = true})) return true;
  if (type == "result") {
    // An error result is failed before handle_result, so its usage and cost do not enter the
    // stats.
    if (cli_is_error_result(line)) runner.fail_error_result(line, stream);
    handle_result(line, meta, currency);
    // Only the first result sets the deadline, so further results cannot push it back. Reading
    // goes on after it until the output ends or the deadline passes.
    if (!result_deadline) result_deadline = Clock::now() + runner.timings.exit_wait;
  } else if (type == "error") {
    auto [error_type, message] = cli_error_line_fields(line);
    // Rewrites type and message together, so the event and the exception below agree. The tool's
    // own error object still goes into the exception as it came.
    if (is_context_overflow_error(message)) {
      error_type = CONTEXT_OVERFLOW_ERROR_TYPE;
      message = context_overflow_user_message("Claude CLI");
    }
    runner._emit_attempt_error(oj{{"message", message}, {"error_type", error_type}});
    throw CLIAPIError(error_type, message, dump_line(runner_field(line, "error")), 0, stream.tool_retried);
  } else if (type == "permission_request") {
    cli_attempt_log()->info("print 模式无法应答权限请求，已跳过: {}", json_text(runner_field(line, "request_id")));
  }
  return true;
}

std::string CLIAgentRunner::Attempt::settle_exit() {
  const std::shared_ptr<ChildProcess>& child = life.child();
  // The output can end before the process does, so the exit gets a wait of its own.
  std::optional<int> code = child->wait_for(runner.timings.exit_wait);
  if (!code) {
    cli_attempt_log()->warn("CLI 输出结束后 {} ms 仍未退出，终止进程组 (pid={})", runner.timings.exit_wait.count(),
                            life.pid());
    runner.kill_child_group();
    child->wait_for(runner.timings.kill_wait);
    // Marks a child that did not exit in time; its status after the kill would tell of the signal
    // and not of the run.
    code = -1;
  }
  // Has to precede the test of the code: a killed child leaves a status other than 0, and a run
  // that was stopped on purpose would be thrown as an error instead of returning the text it had.
  if (stopped_by_user || runner.killed_by_runner_ || runner.should_stop()) return final_text;
  if (*code != 0) {
    const std::string error_output = life.errors().collected(runner.timings.drain_after_exit);
    // Error output of blanks and line breaks alone counts as none and takes the path below, where
    // only the exit code is left to classify.
    if (!trim(error_output).empty()) {
      oj summary = oj::object();
      summary["stderr"] = utf8_prefix(error_output, 1000);
      summary["return_code"] = *code;
      runner._emit("stderr_summary", std::move(summary));
      // The whole error output is passed for classification, while the message takes a prefix:
      // code 2 with "bad flag" reads "exit code 2: bad flag".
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
  // The per-model counts come first; their camel-case names are rewritten to the names of the
  // plain usage object, so one normalizer serves both. A missing or empty modelUsage falls back to
  // "usage".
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
  // Without usable usage the tokens keep their defaults, and the stats of the turn still go out.
  if (usage) {
    tokens.input_tokens = usage->input_tokens;
    tokens.output_tokens = usage->output_tokens;
    tokens.cache_read_tokens = usage->cache_read_tokens;
    tokens.cache_creation_tokens = usage->cache_creation_tokens;
    tokens.reasoning_output_tokens = usage->reasoning_output_tokens;
  }
  {
    // The block ends the lock before _resolve_turn_cost, which takes state_mu_ itself. The sum
    // leaves reasoning tokens out: 100 input, 2000 cache read, 300 cache creation and 50 output
    // give 2450.
    std::lock_guard lock(runner.state_mu_);
    runner.tokens_used_ =
        tokens.input_tokens + tokens.cache_read_tokens + tokens.cache_creation_tokens + tokens.output_tokens;
  }
  std::string session = text_field(line, "session_id");
  // A result without a session id is booked under the session the runner knows. If that is empty
  // too, the cost gets nullopt and looks for a key of its own.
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
  // Locked only after the event went out, so no listener runs under the lock. A listener of
  // "agent_stats" that reads current_turn_stats_ still finds the previous value and should use the
  // event's data.
  std::lock_guard lock(runner.state_mu_);
  runner.current_turn_stats_ = TurnStats{tokens.input_tokens, tokens.output_tokens, tokens.cache_read_tokens,
                                         tokens.cache_creation_tokens, cost.turn_cost_usd};
}

std::string CLIAgentRunner::ChildAttempt::run_guarded(std::string_view failure_words, const std::string& system_prompt,
                                                      const std::string& user_message, const RunOptions& options) {
  // Outside the try: a missing tool passes to the caller without the log line and without an
  // "error" event.
  const std::string cli = runner._find_cli();
  // Cleared before each start; a flag left by an earlier kill would make settle_exit return a
  // failed run as if it had been stopped.
  runner.killed_by_runner_ = false;
  try {
    return run(cli, system_prompt, user_message, options);
  } catch (const CLIAPIError&) {
    // This handler has to stay ahead of the general one, or a model error would go out a second
    // time as "error".
    throw;
  } catch (const std::exception& e) {
    cli_attempt_log()->error("{}: {}", failure_words, e.what());
    runner.emit_quietly("error", oj{{"message", e.what()}});
    throw;
  }
}

std::string CLIAgentRunner::_run_once(const std::string& system_prompt, const std::string& user_message,
                                      const RunOptions& options) {
  // Lives exactly as long as this call. The returned text is complete before the destructor ends
  // the child, joins the threads and removes the files, and an exception takes the same way out.
  Attempt attempt(*this);
  return attempt.run_guarded("CLI 运行失败", system_prompt, user_message, options);
}

}  // namespace quorvanel
