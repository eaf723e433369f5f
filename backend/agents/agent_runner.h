// backend/agents/agent_runner.h: what every agent runner has in common.
//
// A runner drives one outside agent tool (Claude Code, Codex, Gemini) as a child process in a
// project folder and turns its output into RunnerEvents. The three runners are made with the
// same seven arguments, keep the same record (below) and emit the same event record; callers
// that do not care which tool runs hold an AgentRunner.
//
//   CLIAgentRunner runner(project_dir, on_event, should_stop);
//   std::string text = runner.run(system_prompt, task, {.allowed_tools = {{"Read", "Edit"}}});
//
// `run` blocks until the tool has finished (callers on the event loop use a worker thread) and
// emits its events on the calling thread; `_kill_process_tree` may be called from any thread
// while a run reads the tool's output, which then ends.
//
// The interactive operations are the one interface of a chat window's session over the three
// tools: the Claude Code runner keeps one resident child for the session, the Codex and Gemini
// runners run each message as one turn on a thread of their own (a child per turn, the tool's
// own session carrying the conversation). Their events come from the runner's own threads.
//
//   runner->start_interactive(system_prompt, {.permission_mode = "plan"});
//   runner->send_message_nowait("hello");           // the reply comes as events
//   std::string reply = runner->send_interactive_message("next");   // waits up to 300 s
//   std::optional<std::string> session = runner->stop_interactive();  // saved by the window
//
// Threads: `run` on one thread at a time per object; the record's readers and setters,
// `_kill_process_tree` and `_cancel_retry_wait` from any thread (the record is guarded by one
// lock, the retry wait by its own); `_replace_callbacks` only while nothing runs the runner.
// The interactive operations from any thread, one session's turns one after the other; never
// wait for a turn (send_interactive_message, cancel_interactive, stop_interactive) from inside
// on_event, which runs on the runner's own threads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/agents/runner_event.h"

namespace spdlog {
class logger;
}

namespace quorvanel {

class CLIAPIError;
class RunState;
template <class Error>
struct ProviderRetrySteps;

// Model error types retried on the same provider ("api_error": a network failure), unless
// the tool had retried the request itself before it gave up (CLIAPIError::retried_by_tool).
inline constexpr std::array<std::string_view, 3> RETRYABLE_TYPES = {"api_error", "rate_limit", "upstream_error"};
// The waits before the retries, in seconds ("retry_in" of "api_retry").
inline constexpr std::array<int, 5> RETRY_DELAYS = {2, 4, 8, 16, 32};
// Retries per provider, so at most 6 attempts.
inline constexpr int MAX_API_RETRIES = 5;
// Model error types that move a run on to the next provider without a retry.
inline constexpr std::array<std::string_view, 2> FALLBACK_TRIGGER_TYPES = {"insufficient_funds", "invalid_key"};

// The folder of the prompt files delivered with the backend (coder.md, initializer.md): the
// resource folder "prompts".
std::filesystem::path PROMPTS_DIR();

// The arguments of a run besides its texts.
struct RunOptions {
  // Only shown in "turn_start" events; never passed to the tool.
  int max_turns = 50;
  // Tool names such as "Read", "Write", "Edit", "Bash"; nullopt: the tool's default set (an
  // empty list is passed as it is: no tools).
  std::optional<std::vector<std::string>> allowed_tools;
  // Run without permission prompts.
  bool skip_permissions = true;
  // The run may read the project but neither change it nor run commands: Claude Code gets
  // only its reading tools (READ_ONLY_TOOLS, unless `allowed_tools` names fewer), Codex a
  // read-only sandbox, Gemini no automatic approvals; approvals are never bypassed.
  bool read_only = false;
};

// The tools of a read-only Claude Code run.
inline constexpr std::array<std::string_view, 3> READ_ONLY_TOOLS = {"Read", "Grep", "Glob"};

// Whether a run may not write or run commands: asked for read-only, or given a tool list
// without a writing or command tool (an empty list: no tools at all). The Codex and Gemini
// tools take no tool list, so such a run goes read-only there.
bool run_is_read_only(const RunOptions& options);
bool tools_are_read_only(const std::optional<std::vector<std::string>>& allowed_tools);
// Whether the tool name changes files or runs commands (Bash, Write, Edit, MultiEdit, ...).
bool tool_writes_or_runs(const std::string& tool);

// The arguments of an interactive session besides its system prompt.
struct InteractiveOptions {
  // As in RunOptions; the Claude Code tool gets them as "--allowedTools", the others keep them.
  std::optional<std::vector<std::string>> allowed_tools;
  // Run without permission prompts; ignored by the Claude Code tool in plan mode.
  bool skip_permissions = true;
  // "plan" for plan mode; none otherwise.
  std::optional<std::string> permission_mode;
};

// The four token counts and the cost of the last one-shot result.
struct TurnStats {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  double cost_usd = 0;
};

// Thrown inside a run when the interactive turn it belongs to was cancelled before a further
// attempt could start: the turn ends quietly. Never reaches the runner's callers.
class InteractiveTurnCancelled : public std::runtime_error {
 public:
  InteractiveTurnCancelled() : std::runtime_error("interactive turn cancelled") {}
};

class AgentRunner {
 public:
  // `source` names the runner in its events ("cli_runner", "codex_runner", "gemini_runner").
  AgentRunner(std::filesystem::path project_dir, RunnerEventCallback on_event, StopCallback should_stop,
              std::shared_ptr<RunState> project_state, std::string agent_type,
              std::optional<std::string> provider_instance_id, std::vector<std::string> fallback_provider_ids,
              std::string source);
  virtual ~AgentRunner();
  AgentRunner(const AgentRunner&) = delete;
  AgentRunner& operator=(const AgentRunner&) = delete;

  // Runs the agent on the message and returns its final text. Throws CLIAPIError (and its
  // kin of the other runners) for model failures; other failures pass as they are.
  virtual std::string run(const std::string& system_prompt, const std::string& user_message,
                          const RunOptions& options = {}) = 0;
  // Kills the current child's whole process group; nothing without a child. Never throws.
  virtual void _kill_process_tree() = 0;

  // ---- Interactive session (see the file comment) ----
  // Enters the mode with the session's system prompt and options. Claude Code starts its
  // resident child here; the others start nothing until the first message.
  virtual void start_interactive(const std::string& system_prompt, const InteractiveOptions& options = {}) = 0;
  // Starts a turn with the message (a text or a list of content blocks) and returns; the reply
  // comes as events ending with "turn_complete" (or "error"). Throws std::runtime_error when
  // the session is not running or was stopped.
  virtual void send_message_nowait(const nlohmann::ordered_json& message) = 0;
  // Starts a turn and waits up to `timeout` for its end: the turn's text (the text so far on
  // time-out); the turn's failure is raised.
  virtual std::string send_interactive_message(const nlohmann::ordered_json& message,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(300)) = 0;
  // Ends (or interrupts) the running turn; the session stays. Blocks for a short while.
  virtual void cancel_interactive() = 0;
  // Ends the running turn, sets the next turn's image count and starts a turn with `message`.
  virtual void interrupt_and_send(const nlohmann::ordered_json& message, int64_t image_count = 0) = 0;
  // Leaves the mode, stopping whatever runs (blocks up to a few seconds); the session id to
  // resume later, if the tool named one.
  virtual std::optional<std::string> stop_interactive() = 0;
  // Answers a question the tool asked (its tool-use id, the answer text).
  virtual void respond_to_ask_user(const std::string& tool_use_id, const std::string& answer) = 0;
  // Whether the session waits for the user's answer to a question of the tool.
  virtual bool is_waiting_for_user() const = 0;
  // Whether a turn runs now (its child alive, not waiting for the user).
  virtual bool is_turn_in_progress() const = 0;
  // Whether the mode is entered and usable: the resident child lives (Claude Code), or the
  // mode was started and not stopped (Codex, Gemini).
  virtual bool is_interactive_running() const = 0;
  // Whether a child of the runner runs now; its PID, else the last one's.
  virtual bool is_process_alive() const = 0;
  // Whether the runner is live for those who keep it: its child runs, or a turn runs (a Codex
  // or Gemini turn has no child until its tool has started, nor between its attempts).
  bool is_live() const { return is_process_alive() || is_turn_in_progress(); }
  virtual std::optional<int> process_pid() const = 0;
  // A copy of the pending question of the tool while one waits (none by default).
  virtual std::optional<nlohmann::ordered_json> get_pending_plan_question() const;
  // "plan" or empty: the permission mode of the session.
  virtual std::string _permission_mode() const = 0;
  // The chat gateway saw a plan question in the current turn (it then cancels the turn, which
  // the runner may let end by itself to keep its usage). Nothing by default.
  virtual void _set_plan_question_seen_in_current_turn(bool seen);
  // The window manager's hint that a resumed session starts a new conversation, and context
  // text to put before the first user message; runners that take no such text ignore them.
  virtual void set_new_conversation_hint(bool hint);
  virtual void set_pending_first_user_prefix(std::string prefix);
  // The current turn's reply text and tool calls, and the same since the last user message
  // (shown again to a socket that reconnects during a turn).
  virtual std::string _interactive_turn_text() const = 0;
  virtual nlohmann::ordered_json _interactive_turn_tool_calls() const = 0;
  virtual std::string _interactive_session_text() const = 0;
  virtual nlohmann::ordered_json _interactive_session_tool_calls() const = 0;

  // Images of the next turn, for the cost breakdown: max(0, image_count).
  void set_next_turn_image_count(int64_t image_count);
  // The stored count, reset to 0.
  int64_t _consume_next_turn_image_count();

  // Emits an event: `data` that is not an object is wrapped as {value: data}.
  void _emit(const std::string& type, nlohmann::ordered_json data);

  // The "error" event of one failed attempt of a run. Inside a retry loop (while an
  // AttemptErrorScope of the run lives) it is held until the loop has decided what the
  // failure means: _release_attempt_errors then emits it, with `will_retry` true when the run
  // goes on (the same provider again after `api_retry`, or the next provider after
  // `provider_fallback`), as it was when the failure ends the run. Outside a retry loop it is
  // emitted at once. So an "error" without `will_retry` is always the end of a run.
  void _emit_attempt_error(nlohmann::ordered_json data);

  // Replaces both callbacks (an empty one: events are dropped, the run never asked to stop).
  // Only while no operation of the runner runs on any thread: a run reads them unguarded.
  void _replace_callbacks(RunnerEventCallback on_event, StopCallback should_stop);

  // Ends a wait between retries at once; the run then gives up with its last error. Part of
  // a cancel (_kill_process_tree calls it); a later run starts without it.
  void _cancel_retry_wait();

  // ---- The record ----
  const std::filesystem::path& project_dir() const { return project_dir_; }
  const std::string& agent_type() const { return agent_type_; }
  const std::shared_ptr<RunState>& project_state() const { return project_state_; }
  const std::vector<std::string>& fallback_provider_ids() const { return fallback_provider_ids_; }
  const std::string& source() const { return source_; }
  // The provider instance to use; a fallback switch replaces it.
  std::optional<std::string> provider_instance_id() const;
  void set_provider_instance_id(std::optional<std::string> id);
  // The tool's session id; set it to resume that session.
  std::optional<std::string> session_id() const;
  void set_session_id(std::optional<std::string> id);
  // "-" unless a chat window runs the runner.
  std::string window_id() const;
  void set_window_id(std::string id);
  // The agent type (or "unknown"); a chat window sets its module name + "_chat".
  std::string task_type() const;
  void set_task_type(std::string type);
  // The system prompt with the chat window's recent conversation in front (unchanged when
  // the runner is not a window's, or there is none); runner_history.h. `sending`: the text of
  // the message sent right after, whose stored copy the history leaves out.
  std::string _inject_history_into_system_prompt(const std::string& system_prompt,
                                                 std::string_view sending = {}) const;
  // "oneshot" for the Claude Code runner in every mode.
  std::string runner_mode() const;

  // ---- Accounting of the runner's session ----
  int64_t tokens_used() const;
  double cost_usd() const;
  double last_turn_cost_usd() const;
  std::optional<double> last_raw_cli_total_cost_usd() const;
  std::string last_cost_source() const;
  TurnStats _current_turn_stats() const;

 protected:
  const RunnerEventCallback& on_event() const { return on_event_; }
  // The caller's stop test (false without one), and true once the running interactive turn
  // was cancelled; a throwing test passes its exception on.
  bool should_stop() const {
    return interactive_turn_cancelled_.load() || (should_stop_ ? should_stop_() : false);
  }
  // Whether the running interactive turn was cancelled: its run then starts no further child
  // and stops at its next check, and the runner emits nothing more (_emit drops the events).
  bool _turn_cancelled() const { return interactive_turn_cancelled_.load(); }
  void set_runner_mode(std::string mode);

  // Called as a run starts: a cancel of an earlier run no longer counts.
  void _clear_retry_cancel();
  // Waits `delay` before the next attempt; false as soon as the run is stopped instead
  // (should_stop() true, or _cancel_retry_wait). should_stop() is asked every 100 ms.
  bool _wait_before_retry(std::chrono::milliseconds delay);
  // Emits the attempt errors held since the last release (see _emit_attempt_error); answers
  // whether there were any.
  bool _release_attempt_errors(bool will_retry);
  // Held attempt errors for the life of a retry loop (on the run's thread). A loop left by an
  // exception that released nothing lets its held errors out as they are.
  class AttemptErrorScope {
   public:
    explicit AttemptErrorScope(AgentRunner& runner);
    ~AttemptErrorScope();
    AttemptErrorScope(const AttemptErrorScope&) = delete;
    AttemptErrorScope& operator=(const AttemptErrorScope&) = delete;

   private:
    AgentRunner& runner_;
    bool outer_;  // the runner's holding state before this scope
  };
  // The providers a run tries in order: `primary`, then the fallbacks, without empty ids or
  // repeats.
  std::vector<std::string> provider_queue(const std::optional<std::string>& primary) const;
  // The retry-and-fallback loop of a one-shot run over the runner's provider queue, with the
  // runner's own steps; defined in backend/agents/provider_retry.h, which only the runners'
  // sources include.
  template <class Error>
  std::string _run_over_providers(const ProviderRetrySteps<Error>& steps);
  // Emits "api_retry" and waits before retry `retry` (0-based) after `error`, one second of
  // RETRY_DELAYS lasting `delay_unit`; false when the run was stopped before or during the
  // wait (said in `log`). `log_retry` writes the runner's own line of the retry, given the
  // delay in seconds, before the event.
  bool _wait_for_api_retry(const CLIAPIError& error, int retry, std::chrono::milliseconds delay_unit,
                           spdlog::logger& log, const std::function<void(int delay)>& log_retry);

  const std::filesystem::path project_dir_;
  // Replaced only while the runner is idle (_replace_callbacks).
  RunnerEventCallback on_event_;
  StopCallback should_stop_;
  const std::shared_ptr<RunState> project_state_;
  const std::string agent_type_;
  const std::vector<std::string> fallback_provider_ids_;
  const std::string source_;

  // Guards every field below.
  mutable std::mutex state_mu_;
  std::optional<std::string> provider_instance_id_;
  std::optional<std::string> session_id_;
  std::string window_id_ = "-";
  std::string task_type_;
  std::string runner_mode_ = "oneshot";
  int64_t tokens_used_ = 0;
  double cost_usd_ = 0;
  double last_turn_cost_usd_ = 0;
  std::optional<double> last_raw_cli_total_cost_usd_;
  std::string last_cost_source_;
  TurnStats current_turn_stats_;
  int64_t pending_image_count_ = 0;

  // Set by a cancel (or stop) of the running interactive turn, cleared as the next turn starts.
  std::atomic<bool> interactive_turn_cancelled_{false};
  // The "error" events emitted without `will_retry` (each the end of a run) so far.
  std::atomic<uint64_t> run_errors_emitted_{0};

 private:
  // Attempt errors held by a retry loop; the run's own thread only (one run at a time).
  bool holding_attempt_errors_ = false;
  std::vector<nlohmann::ordered_json> held_attempt_errors_;

  std::mutex retry_mu_;
  std::condition_variable retry_cv_;
  bool retry_cancelled_ = false;  // guarded by retry_mu_
};

}  // namespace quorvanel
