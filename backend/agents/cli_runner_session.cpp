// CLIAgentRunner: what the one-shot run, the persistent run and the interactive session share:
// the start of a child, the events of the lines they all read, the stream-JSON command line,
// writing to the child's standard input, control requests, permission answers, the accounting
// of a result line and the end of a child.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "backend/agents/agent_tree_end.h"
#include "backend/agents/cli_runner.h"
#include "backend/agents/cli_settings_file.h"
#include "backend/agents/detail/agent_child_attempt.h"
#include "backend/agents/detail/cli_stream_lines.h"
#include "backend/agents/runner_workspace.h"
#include "backend/agents/runtime_events/adapters.h"
#include "backend/agents/run_state.h"
#include "backend/foundation/remote/exchange_rate_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/random_id.h"
#include "backend/utils/text_util.h"
#include "backend/utils/trace_context.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;

const NamedLogger cli_session_log{"cli_runner"};

}  // namespace

// An exception from the lookup is logged and becomes nullopt, so a provider that can't be read
// does not keep the child from starting. stream_json_args then leaves out --effort.
std::optional<nlohmann::json> CLIAgentRunner::read_provider_record() const {
  try {
    return provider_record();
  } catch (const std::exception& e) {
    cli_session_log()->warn("读取 provider 实例失败: {}", e.what());
  }
  return std::nullopt;
}

// Runs before the child exists: the cost tracking is reset ahead of the first result the new
// process can report. The record is handed on as it is, nullopt included, and a runner that
// renders no workspace still gets its environment.
Environment CLIAgentRunner::prepare_child_start(const std::string& cli, const std::optional<nlohmann::json>& record) {
  Environment env = _build_cli_env(cli);
  _reset_cost_tracking_for_process();
  if (renders_workspace_) prepare_workspace_before_start(project_dir_, "claude", record);
  return env;
}

void CLIAgentRunner::emit_agent_start(std::string_view system_prompt_preview) {
  oj start = oj::object();
  start["system_prompt_preview"] = system_prompt_preview;
  start["loaded_skills"] = _loaded_skills();
  _emit("agent_start", std::move(start));
}

// Called through on_started of child_setup. The pid added to the run state here is taken out again
// by on_released, so the two must stay a pair.
void CLIAgentRunner::announce_child(int pid) {
  oj spawned = oj::object();
  spawned["pid"] = pid;
  spawned["cwd"] = project_dir_.string();
  _emit("process_spawned", std::move(spawned));
  if (project_state_) project_state_->add_cli_pid(pid);
}

// Both handlers are needed: an exception that left this noexcept function would end the whole
// process. The event is lost to a failing callback, and the log line is what remains of it.
void CLIAgentRunner::emit_quietly(const std::string& type, oj data) noexcept {
  try {
    _emit(type, std::move(data));
  } catch (const std::exception& e) {
    cli_session_log()->error("on_event 回调失败 ({}): {}", type, e.what());
  } catch (...) {
    cli_session_log()->error("on_event 回调失败 ({})", type);
  }
}

// A message can show itself twice, as stream events and as an assistant line, and must count once.
// With streaming, message_start "m1" gives true, and an assistant line before message_stop gives
// false. After the stop, an assistant line "m1" still gives false because the id matches, while
// "m2" gives true.
bool CLIAgentRunner::starts_message(const oj& line, StreamState& state) {
  const std::string type = text_field(line, "type");
  if (type == "stream_event") {
    const oj& event = runner_field(line, "event");
    const std::string event_type = text_field(event, "type");
    // The stop ends the streaming but keeps message_id, which an assistant line arriving later is
    // compared with.
    if (event_type == "message_stop") state.message_streaming = false;
    if (event_type != "message_start") return false;
    state.message_id = text_field(runner_field(event, "message"), "id");
    state.message_streaming = true;
    return true;
  }
  if (type != "assistant" || state.message_streaming) return false;
  const std::string id = text_field(runner_field(line, "message"), "id");
  // An empty id matches nothing, so outside streaming two assistant lines without ids count as two
  // messages.
  if (!id.empty() && id == state.message_id) return false;
  state.message_id = id;
  return true;
}

void CLIAgentRunner::emit_turn_start(const oj& line, StreamState& state, int max_turns) {
  if (!starts_message(line, state)) return;
  ++state.turn;
  _emit("turn_start", oj{{"turn", state.turn}, {"max_turns", max_turns}});
}

// The turn is announced before its blocks, so listeners get turn_start ahead of the text and tool
// calls that belong to it. The usage is emitted before set_session_id runs, which is why the
// line's own session is passed along.
void CLIAgentRunner::take_assistant_line(const oj& line, const oj& meta_json, const std::string& currency,
                                         std::string& text, StreamState& state, int max_turns) {
  emit_turn_start(line, state, max_turns);
  const oj& message = runner_field(line, "message");
  emit_assistant_blocks(runner_field(message, "content"), meta_json, text, state);
  // The tool names its session on every line: the caller saves it to resume the conversation
  // in a later session.
  std::string line_session = text_field(line, "session_id");
  if (line_session.empty()) line_session = text_field(message, "session_id");
  emit_assistant_usage(runner_field(message, "usage"), line_session, currency, meta_json);
  if (!line_session.empty()) {
    set_session_id(line_session);
    trace_context::current().session_id = utf8_prefix(line_session, 12);
  }
}

// False means the line holds no text delta and the caller may try it as something else.
// pending_text gathers what was shown until the assistant line brings the full text; when an
// interrupt cuts the message, the persistent run moves it to the final text instead.
bool CLIAgentRunner::emit_text_delta(const oj& line, StreamState& state) {
  std::optional<std::string> delta = cli_text_delta(line);
  if (!delta) return false;
  state.text_streamed = true;
  state.pending_text += *delta;
  // An empty delta still counts as streamed but sends no event. The delta is moved away here, so
  // pending_text has to take its copy first.
  if (!delta->empty()) _emit("agent_text", oj{{"text", std::move(*delta)}});
  return true;
}

void CLIAgentRunner::emit_assistant_blocks(const oj& content, const oj& meta_json, std::string& text,
                                           StreamState& state) {
  // Read and reset in one step, ahead of the array check, so that the next message starts fresh
  // even when this content is unusable.
  const bool streamed = std::exchange(state.text_streamed, false);
  // The blocks carry the whole text, so keeping the pending part would double it. Deltas "Hel" and
  // "lo" followed by a block "Hello" add "Hello" to the text once, and no third agent_text event
  // is sent.
  state.pending_text.clear();
  if (!content.is_array()) return;
  for (const auto& block : content) {
    const std::string block_type = text_field(block, "type");
    if (block_type == "text") {
      std::string block_text = text_field(block, "text");
      text += block_text;
      if (!streamed) _emit("agent_text", oj{{"text", std::move(block_text)}});
    } else if (block_type == "tool_use") {
      // A block the adapter can't normalize gives no event, and the blocks after it are still
      // handled.
      if (auto call = adapter_.normalize_tool_call(block)) {
        oj data = runtime_events::to_emit_data(*call);
        runner_merge(data, meta_json);
        _emit("tool_call", std::move(data));
      }
    }
  }
}

void CLIAgentRunner::emit_assistant_usage(const oj& usage, std::string session, const std::string& currency,
                                          const oj& meta_json) {
  auto normalized = adapter_.normalize_usage(usage);
  if (!normalized) return;
  oj data = runtime_events::to_emit_data(*normalized);
  // An assistant line gets no cost of its own: account_stream_result works it out when the result
  // line arrives.
  data["cost_usd"] = 0;
  // Falls back to the session stored from an earlier line, or to an empty string when none is
  // known yet.
  if (session.empty()) session = session_id().value_or("");
  data["session_id"] = session;
  data["currency"] = currency;
  data["exchange_rate"] = exchange_rate_service().get_rate("USD", "CNY");
  runner_merge(data, meta_json);
  _emit("agent_usage", std::move(data));
}

void CLIAgentRunner::emit_system_line(const oj& line, StreamState& state) {
  const std::string subtype = text_field(line, "subtype");
  if (subtype.empty()) return;
  if (subtype == "api_retry") {
    // Remembered for the rest of the stream: an error raised later carries it, so whoever catches
    // that error can tell that the tool had already retried by itself.
    state.tool_retried = true;
    oj data = cli_api_retry_data(line);
    cli_session_log()->warn("CLI 自动重试模型请求 ({}/{}): {}", json_text(runner_field(data, "attempt")),
                            json_text(runner_field(data, "max_retries")), json_text(runner_field(data, "message")));
    _emit("api_retry", std::move(data));
    return;
  }
  oj data = oj::object();
  data["subtype"] = subtype;
  data["status"] = json_text(runner_field(line, "status"));
  data["message"] = json_text(runner_field(line, "message"));
  // The session a turn's init line names goes along: a window keeps it from then on.
  if (subtype == "init")
    if (std::string session = text_field(line, "session_id"); !session.empty()) data["session_id"] = session;
  _emit("system_message", std::move(data));
}

// Never returns normally. The error event goes out before the throw, and a caller that accounts
// the result afterwards, as the persistent run does, skips the accounting for a failed one.
void CLIAgentRunner::fail_error_result(const oj& line, const StreamState& state) {
  CLIAPIError error = cli_error_of_result(line, state.tool_retried);
  // The vendor's own words beside the fixed text of the kind.
  _emit_attempt_error(
      oj{{"message", error.message()}, {"error_type", error.error_type}, {"detail", vendor_error_message(error.detail)}});
  throw error;
}

// nullopt means that no list was given, which differs from an empty list. In a read-only run it
// becomes the fixed reading tools, while a given list loses its writing and running tools. A list
// made up of such tools alone ends up empty, and stream_json_args passes that on as no tools.
std::optional<std::vector<std::string>> CLIAgentRunner::child_tools(const std::optional<std::vector<std::string>>& allowed,
                                                                    bool read_only) {
  if (!read_only) return allowed;
  if (!allowed) return std::vector<std::string>(READ_ONLY_TOOLS.begin(), READ_ONLY_TOOLS.end());
  std::vector<std::string> tools;
  for (const auto& tool : *allowed)
    if (!tool_writes_or_runs(tool)) tools.push_back(tool);
  return tools;
}

// settings_file is filled through the reference, so what is stored there belongs to the caller and
// outlives this call. The order of precedence is: a read-only tool list cancels skip_permissions,
// and plan mode wins over whatever is left of it.
std::vector<std::string> CLIAgentRunner::stream_json_args(const std::string& cli, const std::string& system_prompt,
                                                          const std::optional<std::vector<std::string>>& allowed_tools,
                                                          bool skip_permissions,
                                                          const std::optional<std::string>& permission_mode,
                                                          const std::optional<nlohmann::json>& record,
                                                          std::unique_ptr<CliSettingsFile>& settings_file) {
  const bool plan = permission_mode && *permission_mode == "plan";
  // A session with only reading tools never bypasses the permissions.
  if (tools_are_read_only(allowed_tools)) skip_permissions = false;
  std::vector<std::string> argv = {cli,           "--output-format", "stream-json", "--input-format",
                                   "stream-json", "--verbose",       "--include-partial-messages"};
  // Plan mode has to be taken out here as well as in the flags below, or the settings would allow
  // the bypass that the command line does not ask for.
  add_session_file_args(argv, _build_platform_settings_json(skip_permissions && !plan, permission_mode), settings_file);
  if (record)
    if (std::string effort = text_field(*record, "effort"); !effort.empty()) argv.insert(argv.end(), {"--effort", effort});
  if (!system_prompt.empty()) argv.insert(argv.end(), {"--system-prompt", system_prompt});
  if (allowed_tools) {
    // The tools the child has at all, and those it may use without asking: an empty list is
    // no tools, never all of them.
    std::string joined;
    // {"Read", "Grep"} becomes "Read,Grep". An empty list gives an empty string, which is still
    // passed as the value of both flags.
    for (const auto& tool : *allowed_tools) joined += (joined.empty() ? "" : ",") + tool;
    argv.insert(argv.end(), {"--tools", joined, "--allowedTools", joined});
  }
  if (plan) argv.insert(argv.end(), {"--permission-mode", "plan"});
  else if (skip_permissions)
    argv.insert(argv.end(), {"--dangerously-skip-permissions", "--permission-mode", "bypassPermissions"});
  // Continues the stored conversation in a new child. Without a stored id the flag is left out and
  // a new conversation begins.
  if (auto session = session_id(); session && !session->empty()) argv.insert(argv.end(), {"--resume", *session});
  return argv;
}

// False means the line was not delivered, because no child runs or the write failed. Both cases
// are logged here with the line's type, so callers may ignore the result.
bool CLIAgentRunner::_send_stdin(const nlohmann::ordered_json& line) {
  const std::string text = cli_input_line(line);
  // Held across the check and the write, so lines sent from different threads can't mix in the
  // pipe. The shared pointer taken next keeps the child object alive until the write is over.
  std::lock_guard lock(_stdin_lock);
  const std::shared_ptr<ChildProcess> child = child_slot_.current();
  if (!child || !child->running()) {
    cli_session_log()->warn("CLI 进程未运行，未写入: {}", text_field(line, "type"));
    return false;
  }
  if (!child->write_stdin(text)) {
    cli_session_log()->warn("写入 CLI 标准输入失败 (pid={}): {}", child->pid(), text_field(line, "type"));
    return false;
  }
  return true;
}

std::string CLIAgentRunner::next_control_request_id() {
  // The counter goes up before it is used: from 4, the next id starts with "req_5_", followed by
  // the random part.
  return "req_" + std::to_string(++control_request_counter_) + "_" + random_hex(4);
}

bool CLIAgentRunner::_send_interrupt() {
  oj line = oj::object();
  line["type"] = "control_request";
  line["request_id"] = next_control_request_id();
  line["request"] = oj{{"subtype", "interrupt"}};
  return _send_stdin(line);
}

bool CLIAgentRunner::_interrupt_for_pause() {
  // Set before the interrupt is written, since its result may be read at once and must be
  // recognized as the pause's. A second caller finds the flag set and returns true without sending
  // another interrupt.
  if (_interrupted.exchange(true)) return true;
  if (_send_interrupt()) return true;
  // Nothing was sent, so the flag is taken back: the next result is not mistaken for a pause, and
  // a later call can try again.
  _interrupted = false;
  return false;
}

// Plan mode is checked first and refuses writing or running tools even with skip_permissions.
// Otherwise skip_permissions allows the request, and without it the tool must be named in
// allowed_tools. A missing list or an unknown tool name therefore means refusal.
void CLIAgentRunner::answer_permission_request(const nlohmann::ordered_json& line, bool skip_permissions,
                                               const std::optional<std::vector<std::string>>& allowed_tools,
                                               bool plan_mode) {
  // Kept as JSON rather than text, so the answer repeats the id with the type it came in.
  const oj& request_id = runner_field(line, "request_id");
  std::string tool = text_field(line, "tool_name");
  if (tool.empty()) tool = text_field(runner_field(line, "request"), "tool_name");
  if (tool.empty()) tool = text_field(line, "tool");
  std::string refusal;
  if (plan_mode && tool_writes_or_runs(tool)) {
    refusal = "Plan 规划阶段不允许写文件或执行命令: " + tool;
  } else if (!skip_permissions &&
             !(allowed_tools && !tool.empty() &&
               std::find(allowed_tools->begin(), allowed_tools->end(), tool) != allowed_tools->end())) {
    refusal = "工具未获授权: " + (tool.empty() ? std::string("(未知工具)") : tool);
  }
  oj answer = oj::object();
  answer["type"] = "permission_response";
  answer["request_id"] = request_id;
  if (refusal.empty()) {
    answer["subtype"] = "success";
    answer["response"] = oj{{"updated_input", nullptr}, {"permission_updates", oj::array()}};
  } else {
    cli_session_log()->warn("拒绝 CLI 权限请求 (request_id={}): {}", json_text(request_id), refusal);
    answer["subtype"] = "error";
    answer["error"] = refusal;
  }
  // A refusal is sent just like a grant, so the request does not stay unanswered.
  _send_stdin(answer);
}

void CLIAgentRunner::account_stream_result(const nlohmann::ordered_json& line, const RunnerMetadata& meta,
                                           bool add_tokens) {
  TurnTokens tokens;
  if (auto usage = adapter_.normalize_usage(runner_field(line, "usage"))) {
    tokens.input_tokens = usage->input_tokens;
    tokens.output_tokens = usage->output_tokens;
    tokens.cache_read_tokens = usage->cache_read_tokens;
    tokens.cache_creation_tokens = usage->cache_creation_tokens;
    tokens.reasoning_output_tokens = usage->reasoning_output_tokens;
  }
  // Reasoning tokens are left out of the sum but stay in tokens for the statistics.
  const int64_t sum = tokens.input_tokens + tokens.cache_read_tokens + tokens.cache_creation_tokens + tokens.output_tokens;
  {
    std::lock_guard lock(state_mu_);
    // With 1000 tokens used and a result of 100 input, 50 cache read and 30 output, the sum is
    // 180: adding gives 1180, replacing gives 180. The persistent run replaces. The lock covers
    // this update alone and is free again before the event callbacks run.
    tokens_used_ = add_tokens ? tokens_used_ + sum : sum;
  }
  std::string model = text_field(line, "model");
  if (model.empty()) model = meta.model;
  const std::string currency = runner_currency(model, *cli_session_log());
  std::string session = text_field(line, "session_id");
  if (session.empty()) session = session_id().value_or("");
  // The tool's own total_cost_usd goes in beside the token counts, and an empty session is passed
  // as nullopt rather than as an empty id.
  TurnCost cost = _resolve_turn_cost(model, tokens.input_tokens, tokens.output_tokens, tokens.cache_read_tokens,
                                     tokens.cache_creation_tokens, runner_field(line, "total_cost_usd"),
                                     session.empty() ? std::nullopt : std::optional<std::string>(session));
  const int64_t images = _consume_next_turn_image_count();
  _emit("agent_stats", _build_agent_stats_payload(model, tokens, cost, currency,
                                                  exchange_rate_service().get_rate("USD", "CNY"),
                                                  runner_field(line, "duration_ms"), runner_field(line, "num_turns"),
                                                  session, meta, images));
}

// The callbacks hold a bare pointer to this runner, so it must outlive the child attempt that uses
// the setup.
AgentChildSetup CLIAgentRunner::child_setup(AgentChildEnd end) {
  return AgentChildSetup{
      .slot = child_slot_,
      .tool = "claude",
      .listing = AgentPidListing::kClaudeCode,
      .log = *cli_session_log(),
      .end = std::move(end),
      .on_started = [this](int pid) { announce_child(pid); },
      .on_released =
          [this](int pid) {
            if (project_state_) project_state_->remove_cli_pid(pid);
          },
  };
}

// The same wait limits both the child's exit and that of its group. The stop step captures this
// runner, so the returned value must not outlive it.
AgentChildEnd CLIAgentRunner::reaping_end(std::chrono::milliseconds wait) {
  return {
      .stop =
          [this](const std::shared_ptr<ChildProcess>& child) {
            // Set before the tree is ended, so that code which notices the exit can already tell
            // that the runner caused it.
            killed_by_runner_ = true;
            end_agent_tree(child, "claude");
            // A reader waiting on a pipe that a leftover keeps open ends too. (A child that
            // ended by itself keeps its output: its error output may still be read.)
            child->end_reads();
          },
      .stop_wait = wait,
      .on_late =
          [](ChildProcess& child, std::chrono::milliseconds waited) {
            cli_session_log()->warn("CLI 进程 {} ms 内未退出 (pid={})", waited.count(), child.pid());
          },
      .group_wait = wait,
      .failure_words = "终止 CLI 进程组失败",
  };
}

// Ends a child outside an attempt object by the same steps as an attempt that uses reaping_end.
void CLIAgentRunner::kill_and_reap(const std::shared_ptr<ChildProcess>& child, std::chrono::milliseconds wait) {
  AgentChildAttempt::end_child(child, reaping_end(wait), *cli_session_log());
}

}  // namespace quorvanel
