// CLIAgentRunner: the interactive session of a chat window, one resident child fed one user
// message per turn, read by the reader thread.
//
// Locks, outermost first: `lifecycle_mu` (starting, restarting and stopping the child, one at
// a time), `mu` (the session's state), the turn-done event's own lock; `_stdin_lock` and the
// runner's record locks are taken alone. No event is emitted while `mu` or `_stdin_lock` is
// held, so on_event may call back into the runner (send the next message on "turn_complete").
//
// The turn-done event is the one handshake between senders and the reader: senders clear it
// before they write, the reader sets it when the turn ends. Each child has a generation; a
// reader whose child has been replaced changes nothing of the session when it ends.
//
// A turn ends with "turn_complete" or with an "error" that carries `terminal` true (an error
// result, an error line, the permission denials' kill, a failed restart): nothing follows it.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "backend/agents/agent_tree_end.h"
#include "backend/agents/detail/agent_output_line.h"
#include "backend/agents/cli_pid_registry.h"
#include "backend/agents/cli_runner.h"
#include "backend/agents/cli_settings_file.h"
#include "backend/agents/detail/agent_child_attempt.h"
#include "backend/agents/context_error_utils.h"
#include "backend/agents/detail/cli_stream_lines.h"
#include "backend/agents/detail/runner_parts.h"
#include "backend/agents/run_state.h"
#include "backend/agents/runtime_events/adapters.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/text_util.h"
#include "backend/utils/trace_context.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const NamedLogger cli_interactive_log{"cli_runner"};

constexpr const char* kInteractiveNotRunningText = "交互式进程未启动或已退出";
constexpr const char* kInteractiveDiedText = "CLI 进程意外退出，未返回有效回复";
constexpr const char* kInteractiveTimeoutText = "\n\n[回复超时]";
constexpr const char* kInteractiveRestartText = "旧会话已失效，正在自动开启新会话...";
constexpr const char* kInteractiveRestartFailedText = "会话恢复失败: ";
constexpr const char* kInteractivePlanWriteText =
    "当前仍处于 Plan 规划阶段，写文件工具不可用。请先完成方案确认；确认后系统会切换到执行模式再写入文件。";
constexpr const char* kInteractiveDenialsText = "连续 5 次权限拒绝，CLI 进程已终止";
constexpr const char* kInteractiveNewConversationHint =
    "注意：之前的对话已结束（进程重启），请忽略之前未完成的操作，专注回答用户的新问题。";

bool interactive_contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// A tool result saying that a write tool is not available (as in plan mode).
bool interactive_shows_unavailable_write(const std::string& result_text) {
  const std::string lower = to_lower(result_text);
  for (std::string_view phrase : {"write exists but is not enabled in this context",
                                  "edit exists but is not enabled in this context", "no such tool available: write",
                                  "no such tool available: edit"})
    if (interactive_contains(lower, phrase)) return true;
  return interactive_contains(lower, "inputvalidationerror") && interactive_contains(lower, "file_path") &&
         interactive_contains(lower, "content") &&
         (interactive_contains(lower, "expected string") || interactive_contains(lower, "required parameter") ||
          interactive_contains(lower, "missing"));
}

// The result of a cancelled turn, whose usage the tool may report as none: then with the
// usage its assistant messages reported before the cancel (the last of each message, summed).
oj interactive_cancelled_result(const oj& line, const oj& streamed_usage) {
  static constexpr std::array<const char*, 4> kKeys = {"input_tokens", "output_tokens", "cache_read_input_tokens",
                                                      "cache_creation_input_tokens"};
  auto count = [](const oj& usage, const char* key) -> int64_t {
    const oj& value = runner_field(usage, key);
    return value.is_number_integer() ? std::max<int64_t>(0, value.get<int64_t>()) : 0;
  };
  const oj& reported = runner_field(line, "usage");
  if (streamed_usage.empty() ||
      std::any_of(kKeys.begin(), kKeys.end(), [&](const char* key) { return count(reported, key) > 0; }))
    return line;
  oj sum = oj::object();
  for (const char* key : kKeys) {
    int64_t total = 0;
    for (const auto& usage : streamed_usage) total += count(usage, key);
    sum[key] = total;
  }
  oj out = line;
  out["usage"] = std::move(sum);
  return out;
}

// The tool's answer that it cannot resume the saved session.
bool interactive_session_expired(const std::string& text) {
  const std::string lower = to_lower(text);
  return interactive_contains(text, "No conversation found") || interactive_contains(lower, "session not found") ||
         interactive_contains(lower, "invalid session");
}

// The pending question of an "AskUserQuestion" block.
oj interactive_question(const oj& block) {
  const oj& input = runner_field(block, "input");
  const oj& questions = runner_field(input, "questions");
  const std::string id = text_field(block, "id");
  std::string prompt, type = "simple";
  oj options = oj::array();
  if (questions.is_array() && !questions.empty() && questions[0].is_object()) {
    const oj& first = questions[0];
    prompt = json_text(runner_field(first, "question"));
    const oj& listed = runner_field(first, "options");
    if (listed.is_array() && !listed.empty()) {
      type = "options";
      for (const auto& option : listed) {
        if (!option.is_object()) continue;
        oj entry = oj::object();
        entry["id"] = runner_field(option, "label");
        entry["label"] = runner_field(option, "label");
        entry["description"] = runner_field(option, "description");
        options.push_back(std::move(entry));
      }
    }
  } else if (questions.is_array() && !questions.empty()) {
    prompt = json_text(questions[0]);
  } else {
    prompt = json_text(runner_field(input, "question"));
  }
  oj question = oj::object();
  question["plan_id"] = "";
  question["question_id"] = id;
  question["prompt"] = prompt;
  question["type"] = type;
  question["options"] = std::move(options);
  question["tool_use_id"] = id;
  question["native"] = true;
  return question;
}

// The record of `records` (tool-call records, oldest first) that a result with `id` belongs
// to: the newest with that id; without an id or a match, the newest; null when empty.
oj* interactive_matching_record(oj& records, const std::string& id) {
  if (!records.is_array() || records.empty()) return nullptr;
  if (!id.empty())
    for (size_t i = records.size(); i-- > 0;)
      if (text_field(records[i], "tool_use_id") == id || text_field(records[i], "id") == id) return &records[i];
  return &records.back();
}

// Only the matching record with that id, no fall-back to the newest.
const oj* interactive_record_with_id(const oj& records, const std::string& id) {
  if (id.empty() || !records.is_array()) return nullptr;
  for (size_t i = records.size(); i-- > 0;)
    if (text_field(records[i], "tool_use_id") == id || text_field(records[i], "id") == id) return &records[i];
  return nullptr;
}

std::string interactive_record_name(const oj& record) {
  for (const char* key : {"name", "display_name", "raw_name"})
    if (std::string name = text_field(record, key); !name.empty()) return name;
  return "";
}

}  // namespace

struct CLIAgentRunner::Interactive {
  explicit Interactive(CLIAgentRunner& r) : runner(r) {}

  struct Reader {
    std::thread thread;
    std::shared_ptr<ThreadEvent> done;  // set as the thread's last step
  };
  // What only the reader of one child keeps.
  struct ReaderState {
    RunnerMetadata meta;
    oj meta_json;
    std::string currency = "USD";
    bool new_turn = true;
    bool fuse_armed = true;
    int denials = 0;
    Clock::time_point turn_started = Clock::now();
    StreamState stream;  // of the turn
    // The usage of the turn's assistant messages as the stream reported it, by message id
    // (each line of a message repeats its usage), for a turn whose result counts none.
    oj streamed_usage = oj::object();
  };

  CLIAgentRunner& runner;
  std::recursive_mutex lifecycle_mu;

  mutable std::mutex mu;  // guards every field below
  ThreadEvent turn_done{true};
  std::string turn_text, completed_text, session_text;
  oj turn_tool_calls = oj::array();
  oj session_tool_calls = oj::array();
  bool waiting = false;
  std::optional<oj> pending_question;
  std::exception_ptr error;
  bool stopped = false;
  bool session_expired = false;
  // One restart per session the caller started; a second expiry is an error of its turn.
  bool restart_allowed = false;
  // The running turn was interrupted for a new message: the tool ends the cut turn with an
  // error result (subtype "error_during_execution"), which is no error of the user's.
  bool interrupted = false;
  std::string permission_mode;
  std::string system_prompt;  // remembered start arguments
  InteractiveOptions options;
  std::optional<oj> last_user_message;
  bool new_conversation_hint = false;
  std::string first_user_prefix;
  uint64_t generation = 0;
  std::shared_ptr<ChildProcess> child;
  int pid = -1;
  std::unique_ptr<CliSettingsFile> settings_file;
  Reader reader;
  std::vector<Reader> retired;  // readers whose child was replaced, not yet joined

  bool alive() const { return runner.is_process_alive(); }

  // Called with `mu` held: a new turn's state (the turn-done event as the caller says).
  void reset_turn_locked() {
    turn_text.clear();
    completed_text.clear();
    session_text.clear();
    turn_tool_calls = oj::array();
    session_tool_calls = oj::array();
    error = nullptr;
    waiting = false;
    pending_question.reset();
  }
  void end_turn_with_error(std::exception_ptr e) {
    std::lock_guard lock(mu);
    error = std::move(e);
    waiting = false;
    pending_question.reset();
    turn_done.set();
  }

  // The reader of an earlier child, joined when it has ended within `wait` (it always ends
  // soon once its child is gone); else kept for a later join. Never the calling thread.
  void retire_reader(Reader r, milliseconds wait) {
    if (!r.thread.joinable()) return;
    if (r.thread.get_id() != std::this_thread::get_id() && r.done->wait_for(wait)) {
      r.thread.join();
      return;
    }
    std::lock_guard lock(mu);
    retired.push_back(std::move(r));
  }
  void join_finished_retired() {
    std::vector<Reader> finished;
    {
      std::lock_guard lock(mu);
      for (auto it = retired.begin(); it != retired.end();) {
        if (it->thread.get_id() != std::this_thread::get_id() && it->done->is_set()) {
          finished.push_back(std::move(*it));
          it = retired.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& r : finished) r.thread.join();
  }

  void forget_child(const std::shared_ptr<ChildProcess>& old, int old_pid) {
    if (!old) return;
    runner.kill_and_reap(old, runner.timings.kill_wait);
    if (old_pid > 0) {
      cli_pid_registry::unregister_pid(old_pid);
      if (runner.project_state_) runner.project_state_->remove_cli_pid(old_pid);
    }
  }

  void launch(const std::string& prompt, bool turn_open);
  void read(std::shared_ptr<ChildProcess> reading, uint64_t gen);
  void handle_line(const oj& line, ReaderState& st);
  void handle_assistant(const oj& line, ReaderState& st);
  void handle_tool_result(const oj& block, ReaderState& st);
  void handle_result(const oj& line, ReaderState& st);
  void end_reader(const std::shared_ptr<ChildProcess>& reading, uint64_t gen);
  void send_user_message(const oj& message);
  std::string send(const oj& message, milliseconds timeout, bool allow_restart);
  bool claim_expiry() {
    std::lock_guard lock(mu);
    return std::exchange(session_expired, false);
  }
  void announce_restart() {
    oj data = oj::object();
    data["subtype"] = "session_restart";
    data["status"] = "";
    data["message"] = kInteractiveRestartText;
    runner._emit("system_message", std::move(data));
  }
  std::string _restart_without_session(const oj& message, milliseconds timeout);
  void _auto_restart_on_session_expired(uint64_t gen);
  void stop(bool final_join);
};

std::shared_ptr<CLIAgentRunner::Interactive> CLIAgentRunner::make_interactive(CLIAgentRunner& runner) {
  return std::make_shared<Interactive>(runner);
}

// Starts a child for the remembered arguments with `prompt` as its system prompt. With
// `turn_open` the turn-done event stays clear (a restart re-sends the message). The caller
// holds lifecycle_mu.
void CLIAgentRunner::Interactive::launch(const std::string& prompt, bool turn_open) {
  const std::string cli = runner._find_cli();
  const std::optional<nlohmann::json> record = runner.read_provider_record();
  Reader previous;
  InteractiveOptions args;
  {
    std::lock_guard lock(mu);
    previous = std::move(reader);
    reader = Reader{};
    args = options;
  }
  if (previous.thread.joinable()) {
    if (const std::shared_ptr<ChildProcess> current = runner.child_slot_.current()) current->end_reads();
    retire_reader(std::move(previous), runner.timings.kill_wait);
  }
  join_finished_retired();

  // The workspace first: the session's MCP servers are read from what it renders.
  Environment env = runner.prepare_child_start(cli, record);
  std::unique_ptr<CliSettingsFile> settings;
  const std::vector<std::string> argv = runner.stream_json_args(cli, prompt, args.allowed_tools, args.skip_permissions,
                                                                args.permission_mode, record, settings);

  uint64_t gen = 0;
  {
    std::lock_guard lock(mu);
    reset_turn_locked();
    if (turn_open) turn_done.clear();
    else turn_done.set();
    session_expired = false;
    interrupted = false;
    permission_mode = args.permission_mode && *args.permission_mode == "plan" ? "plan" : "";
    gen = ++generation;
    child.reset();
    pid = -1;
  }

  // Until the session holds it, a failure ends the child as forget_child does, and it is no
  // longer the runner's child.
  AgentChildAttempt life(runner.child_setup(runner.reaping_end(runner.timings.kill_wait)));
  try {
    life.start(argv, runner_child_options(runner.project_dir_, env));
    const std::shared_ptr<ChildProcess> started = life.child();

    oj initialize = oj::object();
    initialize["type"] = "control_request";
    initialize["request_id"] = runner.next_control_request_id();
    initialize["request"] = oj{{"subtype", "initialize"}};
    runner._send_stdin(initialize);

    auto done = std::make_shared<ThreadEvent>();
    std::thread thread([this, started, gen, done] {
      // The OS keeps 15 characters of a thread's name.
      const std::string name = "reader-" + std::to_string(started->pid());
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      try {
        read(started, gen);
      } catch (const std::exception& e) {
        cli_interactive_log()->error("交互式读取线程异常结束: {}", e.what());
      } catch (...) {
        cli_interactive_log()->error("交互式读取线程异常结束");
      }
      done->set();
    });
    std::lock_guard lock(mu);
    reader = Reader{std::move(thread), std::move(done)};
    child = life.hand_over();
    pid = child->pid();
    settings_file = std::move(settings);
  } catch (const std::exception& e) {
    cli_interactive_log()->error("启动交互式 CLI 失败: {}", e.what());
    throw;
  }
}

void CLIAgentRunner::Interactive::read(std::shared_ptr<ChildProcess> reading, uint64_t gen) {
  const std::string name = "interactive-reader-" + std::to_string(reading->pid());
  ReaderState st;
  st.meta = runner._get_metadata();
  st.meta_json = st.meta.to_json();
  st.currency = runner_currency(st.meta.model, *cli_interactive_log());
  const std::string too_long_name = name + ": CLI";
  try {
    read_agent_output(*reading, {
        .log = *cli_interactive_log(),
        .too_long_name = too_long_name,
        .json_tool = "Claude Code",
        .drain_after_exit = runner.timings.drain_after_exit,
        .on_json =
            [&](oj& line) {
              try {
                handle_line(line, st);
              } catch (const std::exception& e) {
                cli_interactive_log()->error("{}: 处理 CLI 输出失败: {}", name, e.what());
              }
              return true;
            },
    });
  } catch (const std::exception& e) {
    bool was_stopped = false;
    {
      std::lock_guard lock(mu);
      was_stopped = stopped;
    }
    if (!was_stopped) cli_interactive_log()->error("{}: 读取 CLI 输出失败: {}", name, e.what());
  }
  end_reader(reading, gen);
}

void CLIAgentRunner::Interactive::handle_line(const oj& line, ReaderState& st) {
  const std::string type = text_field(line, "type");
  if (type == "assistant" && st.new_turn) {
    st.new_turn = false;
    st.turn_started = Clock::now();
    st.fuse_armed = true;
  }
  if (type == "control_response") return;
  if (type == "permission_request") {
    InteractiveOptions args;
    bool plan = false;
    {
      std::lock_guard lock(mu);
      args = options;
      plan = permission_mode == "plan";
    }
    runner.answer_permission_request(line, args.skip_permissions && !plan && !tools_are_read_only(args.allowed_tools),
                                     args.allowed_tools, plan);
    return;
  }
  if (type == "stream_event") {
    runner.emit_text_delta(line, st.stream);
  } else if (type == "assistant") {
    handle_assistant(line, st);
  } else if (type == "user") {
    const oj& content = runner_field(runner_field(line, "message"), "content");
    if (!content.is_array()) return;
    for (const auto& block : content)
      if (text_field(block, "type") == "tool_result") handle_tool_result(block, st);
  } else if (type == "result") {
    handle_result(line, st);
  } else if (type == "error") {
    auto [error_type, message] = cli_error_line_fields(line);
    if (is_context_overflow_error(message)) {
      error_type = CONTEXT_OVERFLOW_ERROR_TYPE;
      message = context_overflow_user_message("Claude CLI");
    }
    runner._emit("error", oj{{"message", message}, {"error_type", error_type}, {"terminal", true}});
    end_turn_with_error(std::make_exception_ptr(
        CLIAPIError(error_type, message, dump_line(runner_field(line, "error")), 0, st.stream.tool_retried)));
    st.stream = StreamState{};
    st.streamed_usage = oj::object();
  } else if (type == "system") {
    // The tool names its session as the turn starts: kept from then on, so that a turn cut
    // before its result (the backend stopped) leaves the session for the next turn to resume.
    if (text_field(line, "subtype") == "init")
      if (std::string session = text_field(line, "session_id"); !session.empty()) {
        runner.set_session_id(session);
        trace_context::current().session_id = utf8_prefix(session, 12);
      }
    runner.emit_system_line(line, st.stream);
  }
}

void CLIAgentRunner::Interactive::handle_assistant(const oj& line, ReaderState& st) {
  const oj& message = runner_field(line, "message");
  if (std::string session = text_field(message, "session_id"); !session.empty()) {
    runner.set_session_id(session);
    trace_context::current().session_id = utf8_prefix(session, 12);
  }
  // The tool's own message about a failed request: the error follows as its result.
  if (cli_is_api_error_message(line)) return;
  if (const oj& usage = runner_field(message, "usage"); usage.is_object() && st.streamed_usage.size() < 1000) {
    const std::string id = text_field(message, "id");
    st.streamed_usage[id.empty() ? "line-" + std::to_string(st.streamed_usage.size()) : id] = usage;
  }
  runner.emit_assistant_usage(runner_field(message, "usage"), text_field(line, "session_id"), st.currency,
                              st.meta_json);
  const bool streamed = std::exchange(st.stream.text_streamed, false);
  const oj& content = runner_field(message, "content");
  if (!content.is_array()) return;
  for (const auto& block : content) {
    const std::string block_type = text_field(block, "type");
    if (block_type == "text") {
      std::string block_text = text_field(block, "text");
      {
        std::lock_guard lock(mu);
        turn_text += block_text;
        session_text += block_text;
      }
      if (!streamed) runner._emit("agent_text", oj{{"text", std::move(block_text)}});
    } else if (block_type == "tool_use") {
      const std::string tool = text_field(block, "name");
      if (tool == "AskUserQuestion") {
        oj question = interactive_question(block);
        oj data = oj::object();
        {
          std::lock_guard lock(mu);
          waiting = true;
          completed_text = turn_text;
          data["text"] = completed_text;
          data["session_id"] = runner.session_id() ? oj(*runner.session_id()) : oj(nullptr);
          data["tool_calls"] = turn_tool_calls;
          data["plan_pause"] = true;
          turn_text.clear();
          turn_tool_calls = oj::array();
          pending_question = question;
        }
        runner._emit("turn_complete", std::move(data));
        runner._emit("plan_question", std::move(question));
      } else if (tool == "EnterPlanMode") {
        oj data = oj::object();
        data["plan_id"] = "native_" + text_field(block, "id");
        data["title"] = "规划模式";
        data["description"] = "AI 正在进入规划模式...";
        runner._emit("plan_start", std::move(data));
      } else if (tool == "ExitPlanMode") {
        oj data = oj::object();
        data["plan_id"] = "";
        data["status"] = "awaiting_confirmation";
        data["native"] = true;
        runner._emit("plan_end", std::move(data));
      } else if (auto call = runner.adapter_.normalize_tool_call(block)) {
        oj record = runtime_events::to_emit_data(*call);
        {
          std::lock_guard lock(mu);
          turn_tool_calls.push_back(record);
          session_tool_calls.push_back(record);
        }
        runner_merge(record, st.meta_json);
        runner._emit("tool_call", std::move(record));
      }
    }
  }
}

void CLIAgentRunner::Interactive::handle_tool_result(const oj& block, ReaderState& st) {
  const oj& content = runner_field(block, "content");
  std::string result_text;
  if (content.is_string()) result_text = content.get<std::string>();
  else if (!content.is_null() && !content.empty()) result_text = dump_line(content);
  const std::string id = text_field(block, "tool_use_id");

  std::string tool;
  bool plan = false;
  {
    std::lock_guard lock(mu);
    plan = permission_mode == "plan";
    const oj* found = interactive_record_with_id(turn_tool_calls, id);
    if (!found) found = interactive_record_with_id(session_tool_calls, id);
    if (!found) {  // no id, or one that matches nothing: the newest record stands in
      if (!turn_tool_calls.empty()) found = &turn_tool_calls.back();
      else if (!session_tool_calls.empty()) found = &session_tool_calls.back();
    }
    if (found) tool = interactive_record_name(*found);
  }

  if (plan && st.fuse_armed && interactive_shows_unavailable_write(result_text)) {
    const std::string lower_tool = to_lower(tool);
    const std::string lower_text = to_lower(result_text);
    if (lower_tool == "edit" || lower_tool == "write" || lower_tool == "multiedit" ||
        interactive_contains(lower_text, "write") || interactive_contains(lower_text, "edit")) {
      st.fuse_armed = false;
      runner._emit("error", oj{{"message", kInteractivePlanWriteText}});
      runner._send_interrupt();
    }
  }

  if (cli_is_permission_denial(result_text) && ++st.denials >= kCliMaxPermissionDenials) {
    runner._emit("error", oj{{"message", kCliPermissionEventText}, {"terminal", true}});
    runner.kill_child_group();
    end_turn_with_error(std::make_exception_ptr(std::runtime_error(kInteractiveDenialsText)));
  }

  auto result = runner.adapter_.normalize_tool_result(block);
  {
    std::lock_guard lock(mu);
    for (oj* list : {&turn_tool_calls, &session_tool_calls}) {
      if (oj* record = interactive_matching_record(*list, id)) {
        (*record)["result"] = result_text;
        if (result) (*record)["status"] = result->status;
      }
    }
  }
  if (result) {
    oj data = runtime_events::to_emit_data(*result);
    runner_merge(data, st.meta_json);
    runner._emit("tool_result", std::move(data));
  }
}

void CLIAgentRunner::Interactive::handle_result(const oj& line, ReaderState& st) {
  bool after_interrupt = false;
  {
    std::lock_guard lock(mu);
    after_interrupt = std::exchange(interrupted, false);
  }
  if (cli_is_error_result(line, after_interrupt)) {
    const std::string subtype = text_field(line, "subtype", "api_error");
    const std::string result_text = json_text(runner_field(line, "result"));
    std::string errors;
    if (const oj& list = runner_field(line, "errors"); list.is_array())
      for (const auto& e : list) errors += (errors.empty() ? "" : " ") + json_text(e);
    const std::string probe = errors.empty() ? result_text : errors;

    if (runner._user_cancelled && subtype == "error_during_execution") {
      runner._user_cancelled = false;
      // What the cancelled turn cost is its own: accounted now, it is not added to the next.
      if (runner_field(line, "usage").is_object() || runner_field(line, "total_cost_usd").is_number() ||
          !st.streamed_usage.empty())
        runner.account_stream_result(interactive_cancelled_result(line, st.streamed_usage), st.meta, true);
      st.streamed_usage = oj::object();
      st.stream = StreamState{};
      std::lock_guard lock(mu);
      waiting = false;
      pending_question.reset();
      turn_done.set();
      return;
    }
    if (interactive_session_expired(probe)) {
      std::lock_guard lock(mu);
      if (restart_allowed && !stopped) {
        cli_interactive_log()->warn("CLI 会话已失效，将不带会话重新启动: {}", probe);
        restart_allowed = false;
        session_expired = true;
        waiting = false;
        pending_question.reset();
        turn_done.set();
        return;
      }
    }
    CLIAPIError failure = cli_error_of_result(line, st.stream.tool_retried, "CLI 执行错误 (" + subtype + ")");
    st.streamed_usage = oj::object();
    st.stream = StreamState{};
    st.new_turn = true;
    runner._emit("error", oj{{"message", failure.message()},
                             {"error_type", failure.error_type},
                             {"detail", vendor_error_message(failure.detail)},
                             {"terminal", true}});
    end_turn_with_error(std::make_exception_ptr(failure));
    return;
  }
  st.stream = StreamState{};
  st.streamed_usage = oj::object();

  runner.account_stream_result(line, st.meta, true);
  if (std::string session = text_field(line, "session_id"); !session.empty()) {
    runner.set_session_id(session);
    trace_context::current().session_id = utf8_prefix(session, 12);
  }
  cli_interactive_log()->debug(
      "交互式回合结束，用时 {} ms",
      std::chrono::duration_cast<milliseconds>(Clock::now() - st.turn_started).count());
  st.new_turn = true;
  oj data = oj::object();
  {
    std::lock_guard lock(mu);
    completed_text = turn_text;
    data["text"] = completed_text;
    data["session_id"] = runner.session_id() ? oj(*runner.session_id()) : oj(nullptr);
    data["tool_calls"] = turn_tool_calls;
    waiting = false;
    pending_question.reset();
    turn_text.clear();
    turn_tool_calls = oj::array();
    turn_done.set();
  }
  runner._emit("turn_complete", std::move(data));
}

void CLIAgentRunner::Interactive::end_reader(const std::shared_ptr<ChildProcess>& reading, uint64_t gen) {
  // The output has ended: give the tool a moment to exit, so that its PID can go.
  reading->wait_for(runner.timings.drain_after_exit);
  if (!reading->running()) {
    cli_pid_registry::unregister_pid(reading->pid());
    if (runner.project_state_) runner.project_state_->remove_cli_pid(reading->pid());
  }
  bool restart = false;
  {
    std::lock_guard lock(mu);
    if (gen != generation) return;  // a newer child owns the session now
    if (session_expired && !stopped) {
      session_expired = false;
      turn_done.clear();  // the restart re-sends the message: the turn goes on
      restart = true;
    }
  }
  if (restart) {
    _auto_restart_on_session_expired(gen);
    return;
  }
  turn_done.set();
}

// On the reader of the expired child `gen`, which has claimed the restart.
void CLIAgentRunner::Interactive::_auto_restart_on_session_expired(uint64_t gen) {
  std::lock_guard life(lifecycle_mu);
  std::optional<oj> message;
  std::shared_ptr<ChildProcess> old;
  int old_pid = -1;
  std::string prompt;
  {
    std::lock_guard lock(mu);
    if (gen != generation) return;  // the caller started a new child meanwhile: it owns the session
    if (stopped) {
      turn_done.set();
      return;
    }
    message = last_user_message;
    old = child;
    old_pid = pid;
    prompt = system_prompt;
    error = nullptr;
  }
  cli_interactive_log()->warn("CLI 会话已失效，自动重启 (旧会话 {}, pid={})", runner.session_id().value_or("-"),
                              old_pid);
  runner.set_session_id(std::nullopt);
  try {
    forget_child(old, old_pid);
    announce_restart();
    launch(runner._inject_history_into_system_prompt(prompt, message ? cli_result_text(*message) : std::string()),
           /*turn_open=*/true);
    if (message) send_user_message(*message);
    else turn_done.set();
  } catch (const std::exception& e) {
    cli_interactive_log()->error("会话自动恢复失败: {}", e.what());
    try {
      runner._emit("error", oj{{"message", std::string(kInteractiveRestartFailedText) + e.what()}, {"terminal", true}});
    } catch (const std::exception& inner) {
      cli_interactive_log()->error("on_event 回调失败 (error): {}", inner.what());
    }
    end_turn_with_error(std::make_exception_ptr(std::runtime_error(std::string(kInteractiveRestartFailedText) + e.what())));
  }
}

std::string CLIAgentRunner::Interactive::_restart_without_session(const oj& message, milliseconds timeout) {
  {
    std::lock_guard life(lifecycle_mu);
    std::shared_ptr<ChildProcess> old;
    int old_pid = -1;
    std::string prompt;
    {
      std::lock_guard lock(mu);
      session_expired = false;
      old = child;
      old_pid = pid;
      prompt = system_prompt;
    }
    cli_interactive_log()->warn("CLI 会话已失效，重启 (旧会话 {})", runner.session_id().value_or("-"));
    runner.set_session_id(std::nullopt);
    forget_child(old, old_pid);
    announce_restart();
    launch(runner._inject_history_into_system_prompt(prompt, cli_result_text(message)), /*turn_open=*/false);
  }
  return send(message, timeout, /*allow_restart=*/false);
}

void CLIAgentRunner::Interactive::send_user_message(const oj& message) {
  {
    std::lock_guard lock(mu);
    last_user_message = message;
  }
  runner._send_stdin(cli_user_line(message));
}

std::string CLIAgentRunner::Interactive::send(const oj& message, milliseconds timeout, bool allow_restart) {
  if (!alive()) {
    if (allow_restart && claim_expiry()) return _restart_without_session(message, timeout);
    throw std::runtime_error(kInteractiveNotRunningText);
  }
  {
    std::lock_guard lock(mu);
    turn_done.clear();
    reset_turn_locked();
  }
  const oj prefixed = runner._apply_first_user_prefix(message);
  send_user_message(prefixed);

  const auto deadline = Clock::now() + timeout;
  bool restart = false;
  for (;;) {
    if (!turn_done.wait_until(deadline)) {
      cli_interactive_log()->warn("交互式回复超时 ({} ms)，终止 CLI", timeout.count());
      runner._emit("agent_text", oj{{"text", kInteractiveTimeoutText}});
      runner.kill_child_group();
      std::lock_guard lock(mu);
      return turn_text.empty() ? completed_text : turn_text;
    }
    std::lock_guard lock(mu);
    if (allow_restart && session_expired) {
      session_expired = false;
      restart = true;
      break;
    }
    if (turn_done.is_set()) break;
    // An automatic restart took the turn over: its answer ends it.
  }
  if (restart) return _restart_without_session(prefixed, timeout);

  std::exception_ptr failure;
  std::string completed;
  {
    std::lock_guard lock(mu);
    failure = error;
    completed = completed_text;
  }
  if (failure) std::rethrow_exception(failure);
  if (!alive() && completed.empty()) throw std::runtime_error(kInteractiveDiedText);
  return completed;
}

// Ends the session: the child killed and reaped, the readers joined (those that do not end
// within the wait are joined later, or by the destructor with `final_join`).
void CLIAgentRunner::Interactive::stop(bool final_join) {
  std::shared_ptr<ChildProcess> old;
  int old_pid = -1;
  std::vector<Reader> readers;
  {
    std::lock_guard life(lifecycle_mu);
    {
      std::lock_guard lock(mu);
      stopped = true;
      waiting = false;
      pending_question.reset();
      old = child;
      old_pid = pid;
      readers.push_back(std::move(reader));
      reader = Reader{};
      for (auto& r : retired) readers.push_back(std::move(r));
      retired.clear();
    }
    if (old) runner.kill_and_reap(old, runner.timings.kill_wait);
  }
  for (auto& r : readers) {
    if (!r.thread.joinable()) continue;
    if (final_join) {
      if (r.thread.get_id() != std::this_thread::get_id()) {
        r.thread.join();
      } else {
        cli_interactive_log()->error("运行器在自己的读取线程中被销毁");
        r.thread.detach();
      }
      continue;
    }
    retire_reader(std::move(r), runner.timings.kill_wait);
  }
  if (old_pid > 0) {
    cli_pid_registry::unregister_pid(old_pid);
    if (runner.project_state_) runner.project_state_->remove_cli_pid(old_pid);
  }
  std::lock_guard lock(mu);
  settings_file.reset();
}

// ---- The runner's operations ----

void CLIAgentRunner::start_interactive(const std::string& system_prompt, const InteractiveOptions& options) {
  auto& s = *interactive_;
  std::lock_guard life(s.lifecycle_mu);
  {
    std::lock_guard lock(s.mu);
    s.system_prompt = system_prompt;
    s.options = options;
  }
  if (s.alive()) return;
  {
    std::lock_guard lock(s.mu);
    s.stopped = false;
    s.restart_allowed = true;
  }
  s.launch(system_prompt, /*turn_open=*/false);
}

void CLIAgentRunner::send_message_nowait(const nlohmann::ordered_json& message) {
  auto& s = *interactive_;
  if (!s.alive()) throw std::runtime_error(kInteractiveNotRunningText);
  if (is_turn_in_progress()) cli_interactive_log()->info("上一回合仍在进行，继续发送新消息");
  _user_cancelled = false;
  {
    std::lock_guard lock(s.mu);
    s.turn_done.clear();
    s.reset_turn_locked();
  }
  s.send_user_message(_apply_first_user_prefix(message));
}

std::string CLIAgentRunner::send_interactive_message(const nlohmann::ordered_json& message,
                                                     std::chrono::milliseconds timeout) {
  return interactive_->send(message, timeout, /*allow_restart=*/true);
}

void CLIAgentRunner::respond_to_ask_user(const std::string& tool_use_id, const std::string& answer) {
  auto& s = *interactive_;
  if (!s.alive()) throw std::runtime_error(kInteractiveNotRunningText);
  {
    std::lock_guard lock(s.mu);
    s.turn_done.clear();
    s.reset_turn_locked();
  }
  _send_stdin(cli_user_line(answer, tool_use_id));
}

void CLIAgentRunner::cancel_interactive() {
  auto& s = *interactive_;
  if (!s.alive()) return;
  _user_cancelled = true;
  {
    std::lock_guard lock(s.mu);
    s.waiting = false;
    s.pending_question.reset();
  }
  _send_interrupt();
  if (!s.turn_done.wait_for(timings.turn_end_wait)) {
    // A tool that does not answer the interrupt would work on until the session ends: its
    // whole tree goes (SIGTERM, then SIGKILL after a short grace, agent_tree_end.h); the window
    // starts a new one,
    // resuming the session, with its next message.
    cli_interactive_log()->warn("取消后 {} ms 内回合未结束，终止 CLI 进程组", timings.turn_end_wait.count());
    if (const std::shared_ptr<ChildProcess> child = child_slot_.current()) {
      try {
        killed_by_runner_ = true;
        end_agent_tree(child, "claude");
        child->wait_for(timings.kill_wait);
      } catch (const std::exception& e) {
        cli_interactive_log()->error("终止 CLI 进程组失败: {}", e.what());
      }
      child->end_reads();
    }
    s.turn_done.set();
    _user_cancelled = false;
  }
}

void CLIAgentRunner::interrupt_and_send(const nlohmann::ordered_json& message, int64_t image_count) {
  auto& s = *interactive_;
  if (!s.alive()) return;
  {
    std::lock_guard lock(s.mu);
    s.waiting = false;
    s.pending_question.reset();
    // Only a running turn answers the interrupt with a result of its own.
    s.interrupted = !s.turn_done.is_set();
  }
  _send_interrupt();
  if (!s.turn_done.wait_for(timings.turn_end_wait))
    cli_interactive_log()->info("中断后 {} ms 内回合未结束，继续发送新消息", timings.turn_end_wait.count());
  {
    std::lock_guard lock(s.mu);
    s.turn_done.clear();
    s.reset_turn_locked();
  }
  set_next_turn_image_count(image_count);
  s.send_user_message(message);
}

std::optional<std::string> CLIAgentRunner::stop_interactive() {
  const std::optional<std::string> session = session_id();
  interactive_->stop(/*final_join=*/false);
  return session;
}

void CLIAgentRunner::shut_down_interactive() noexcept {
  try {
    interactive_->stop(/*final_join=*/true);
  } catch (const std::exception& e) {
    cli_interactive_log()->error("结束交互式会话失败: {}", e.what());
  }
}

bool CLIAgentRunner::is_turn_in_progress() const {
  auto& s = *interactive_;
  if (!s.alive()) return false;
  std::lock_guard lock(s.mu);
  return !s.turn_done.is_set() && !s.waiting;
}

bool CLIAgentRunner::is_waiting_for_user() const {
  auto& s = *interactive_;
  if (!s.alive()) return false;
  std::lock_guard lock(s.mu);
  return s.waiting;
}

bool CLIAgentRunner::is_interactive_running() const { return interactive_->alive(); }

std::optional<nlohmann::ordered_json> CLIAgentRunner::get_pending_plan_question() const {
  auto& s = *interactive_;
  std::lock_guard lock(s.mu);
  if (!s.waiting) return std::nullopt;
  return s.pending_question;
}

void CLIAgentRunner::set_new_conversation_hint(bool hint) {
  std::lock_guard lock(interactive_->mu);
  interactive_->new_conversation_hint = hint;
}

void CLIAgentRunner::set_pending_first_user_prefix(std::string prefix) {
  std::lock_guard lock(interactive_->mu);
  interactive_->first_user_prefix = std::move(prefix);
}

std::string CLIAgentRunner::_interactive_turn_text() const {
  std::lock_guard lock(interactive_->mu);
  return interactive_->turn_text;
}

std::string CLIAgentRunner::_interactive_completed_text() const {
  std::lock_guard lock(interactive_->mu);
  return interactive_->completed_text;
}

nlohmann::ordered_json CLIAgentRunner::_interactive_turn_tool_calls() const {
  std::lock_guard lock(interactive_->mu);
  return interactive_->turn_tool_calls;
}

std::string CLIAgentRunner::_interactive_session_text() const {
  std::lock_guard lock(interactive_->mu);
  return interactive_->session_text;
}

nlohmann::ordered_json CLIAgentRunner::_interactive_session_tool_calls() const {
  std::lock_guard lock(interactive_->mu);
  return interactive_->session_tool_calls;
}

bool CLIAgentRunner::_interactive_turn_done() const { return interactive_->turn_done.is_set(); }

std::string CLIAgentRunner::_permission_mode() const {
  std::lock_guard lock(interactive_->mu);
  return interactive_->permission_mode;
}

nlohmann::ordered_json CLIAgentRunner::_apply_first_user_prefix(nlohmann::ordered_json message) {
  std::string prefix;
  {
    std::lock_guard lock(interactive_->mu);
    prefix = std::move(interactive_->first_user_prefix);
    interactive_->first_user_prefix.clear();
    if (interactive_->new_conversation_hint) {
      prefix = std::string(kInteractiveNewConversationHint) + "\n\n" + prefix;
      interactive_->new_conversation_hint = false;
    }
  }
  if (prefix.empty()) return message;
  if (message.is_string()) return prefix + message.get<std::string>();
  if (!message.is_array()) return message;
  for (auto& block : message) {
    if (block.is_object() && text_field(block, "type") == "text") {
      block["text"] = prefix + text_field(block, "text");
      return message;
    }
  }
  message.insert(message.begin(), oj{{"type", "text"}, {"text", prefix}});
  return message;
}

}  // namespace quorvanel
