// backend/agents/simulated_interactive.h: the interactive session of the tools that answer one
// prompt per process (Codex, Gemini).
//
// SimulatedInteractiveRunner is the base of those runners. Every user message is one turn:
// one run of the runner on the runner's turn thread ("<tool>-interactive-turn-<n>", n a
// number of the runner object; the OS keeps the short form "<tool>-turn-<n>"), and the tool's
// own session (its thread or session id) carries the conversation from turn to turn. Until
// the tool has named its session, the turn's prompt carries the recent conversation (the
// history block, _build_conversation_context).
//
//   runner.start_interactive(system_prompt, {.skip_permissions = false});
//   std::string reply = runner.send_interactive_message("hello");  // one child, then none
//   runner.send_message_nowait("next");   // "turn_complete" {text, session_id, tool_calls}
//   auto session = runner.stop_interactive();
//
// A turn ends with "turn_complete", or with "error" when its run failed (the failure is kept
// and raised by send_interactive_message). A cancelled turn ends quietly: from the cancel on
// it starts no further child (no retry, no fallback, no second way of passing the prompt),
// emits nothing, adds nothing to the conversation and leaves the turn state to the next turn.
// In plan mode, once the turn has shown a plan question, a cancel leaves it to end by itself
// (its usage then counts).
//
// One turn at a time: a message sent while a turn runs (interrupt_and_send after a cancel
// that left a plan-question turn running, or a send that came too early) waits for that turn
// and runs next on the same thread, never beside it; at most SIMULATED_MAX_QUEUED_MESSAGES
// wait.
//
// The base also holds what the runs of both runners share: the runner's current child (one
// per attempt), the accounting of an attempt's usage and the turn's texts and tool calls.
//
// Threads: the operations from any thread; the turn's events on the turn thread (and on the
// threads of the run itself). The session state is guarded by one lock; the run and the
// operations meet through it, the turn-done event, the cancel mark and the runner's child.
// stop_interactive waits up to interactive_stop_wait for the turn thread; the derived
// runner's destructor calls _shut_down_interactive, which stops the child and joins the
// thread, so that no thread outlives the runner.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/agents/agent_child_slot.h"
#include "backend/agents/agent_runner.h"
#include "backend/utils/thread_event.h"

namespace quorvanel {

class ChildProcess;
struct AgentChildEnd;
struct AgentChildSetup;
struct RunnerMetadata;
namespace runtime_events {
class RuntimeEventAdapter;
struct NormalizedUsage;
}

// The history block shows the last this many conversation entries (10 turns), each cut to
// this many characters; the conversation list keeps no more entries than it shows.
inline constexpr size_t SIMULATED_HISTORY_ENTRIES = 20;
inline constexpr size_t SIMULATED_HISTORY_ENTRY_CHARS = 2000;
// Messages that may wait for the running turn.
inline constexpr size_t SIMULATED_MAX_QUEUED_MESSAGES = 16;

// The failure of a send after stop_interactive.
inline constexpr const char* SIMULATED_STOPPED_TEXT = "交互模式已停止";

// The provider instance's settings a one-shot tool's run uses (empty for no instance or an
// unknown one).
struct ToolProviderSettings {
  std::optional<std::string> instance_id;  // the instance read: the runner's, else the selected one
  std::string model;                       // "" : the tool's own default
  bool has_model = false;                  // the record has a `model` key
  std::string api_key;
  std::string base_url;
};

class SimulatedInteractiveRunner : public AgentRunner {
 public:
  ~SimulatedInteractiveRunner() override;

  // A run of the tool (the runner's header says how): `system_prompt` and `user_message` are
  // text or lists of content blocks; a non-empty `prompt` is sent unchanged instead of both.
  virtual std::string run_content(const nlohmann::ordered_json& system_prompt,
                                  const nlohmann::ordered_json& user_message, const RunOptions& options = {},
                                  const std::string& prompt = {}) = 0;
  // run_content with the two texts. `max_turns` and `allowed_tools` are not used: the tool
  // decides its own turns and tools.
  std::string run(const std::string& system_prompt, const std::string& user_message,
                  const RunOptions& options = {}) override;
  // The same as `run`: the tool keeps no process between prompts.
  std::string run_persistent(const std::string& system_prompt, const std::string& user_message,
                             const RunOptions& options = {});
  // The instances a run tries: the runner's instance, then the fallback ids; empty ids and
  // repeats left out. The global selection is not added.
  std::vector<std::string> _provider_queue() const;
  // Ends the current child (the runner's own way, see its header).
  virtual void stop() = 0;
  // Ends a wait between retries, so that the run gives up, and the current child with
  // everything it started (agent_tree_end.h; nothing without a child): what a cancel needs of
  // the runner. Never throws.
  void _kill_process_tree() override;

  // Enters the mode: remembers the arguments, forgets the conversation, the turn state and
  // the last error, and starts nothing. A turn of an earlier session is stopped first.
  void start_interactive(const std::string& system_prompt, const InteractiveOptions& options = {}) override;
  // Starts a turn with the message and returns (it waits behind a running turn). Throws
  // std::runtime_error "交互模式已停止" after stop_interactive, and when too many wait.
  void send_message_nowait(const nlohmann::ordered_json& message) override;
  // Starts a turn and waits up to `timeout` for its end: its reply; its failure is raised. On
  // time-out "agent_text" "\n\n[回复超时]" is emitted and the text so far returned (the turn
  // goes on).
  std::string send_interactive_message(const nlohmann::ordered_json& message,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(300)) override;
  // Ends the running turn quietly (its child stopped) and drops waiting messages; in plan mode
  // after a plan question only logs and leaves the turn running.
  void cancel_interactive() override;
  // cancel_interactive, the image count of the next statistics, send_message_nowait. The
  // count goes with the message: a plan-question turn left running does not take it.
  void interrupt_and_send(const nlohmann::ordered_json& message, int64_t image_count = 0) override;
  // Leaves the mode: the running turn ends quietly, its child is stopped, the turn thread is
  // waited for (up to interactive_stop_wait); the session id known at the call.
  std::optional<std::string> stop_interactive() override;
  // The answer goes as a new turn (the tools have no question tool; the id is not used).
  void respond_to_ask_user(const std::string& tool_use_id, const std::string& answer) override;
  // Always false: no resident process waits for the user.
  bool is_waiting_for_user() const override;
  // A message was handed over and its turn has not ended: from the send on, while the tool
  // starts and between the run's attempts too (the turn-done event is clear).
  bool is_turn_in_progress() const override;
  // The mode was started and not stopped.
  bool is_interactive_running() const override;
  std::string _permission_mode() const override;
  void _set_plan_question_seen_in_current_turn(bool seen) override;
  std::string _interactive_turn_text() const override;
  nlohmann::ordered_json _interactive_turn_tool_calls() const override;
  std::string _interactive_session_text() const override;
  nlohmann::ordered_json _interactive_session_tool_calls() const override;

  // The history block of the next turn's prompt: empty without entries, else
  // "\n## 对话历史\n" and one line "[用户] ..." / "[助手] ..." per entry of the last 20.
  // `before_sent_message`: without the last entry when it is the user's message that the turn
  // sends (the tool gets it once, as the turn's message).
  std::string _build_conversation_context(bool before_sent_message = false) const;
  // Whether the turn-done event is set (no turn runs).
  bool _interactive_turn_done() const { return turn_done_.is_set(); }

  // How long stop_interactive waits for the turn thread.
  std::chrono::milliseconds interactive_stop_wait{5000};

  // Whether a child exists and has not exited.
  bool is_process_alive() const override;
  // The PID of the current child, else of the last one; nullopt before the first start.
  std::optional<int> process_pid() const override;

 protected:
  // `tool` ("codex", "gemini") names the runner's events ("<tool>_runner"), its log lines
  // ("[<tool>-interactive] "), its turn threads and its event adapter. Writes the agent type
  // into the calling thread's trace context.
  SimulatedInteractiveRunner(std::filesystem::path project_dir, RunnerEventCallback on_event, StopCallback should_stop,
                             std::shared_ptr<RunState> project_state, std::string agent_type,
                             std::optional<std::string> provider_instance_id,
                             std::vector<std::string> fallback_provider_ids, const std::string& tool);

  // ---- What the runner supplies ----
  // The prompt of a turn from the stored system prompt and the history block (empty once the
  // tool named its session).
  virtual std::string _interactive_turn_prompt(const std::string& system_prompt, const std::string& history) const = 0;
  // One turn's run with that prompt as system prompt and the message as user message: its reply.
  virtual std::string _run_interactive_turn(const std::string& prompt, const nlohmann::ordered_json& message,
                                            const InteractiveOptions& options) = 0;
  // The data of a failed turn's "error": _failure_data with `terminal` true, since the turn
  // has ended without a "turn_complete".
  virtual nlohmann::ordered_json _interactive_error_data(const std::exception_ptr& error) const;
  // Stops the turn's child: the runner's `stop`.
  void _stop_interactive_child() { stop(); }
  // Clears the turn and session texts and tool-call lists.
  void _reset_interactive_turn_state();
  // The reply becomes the turn text.
  void _set_interactive_turn_text(const std::string& text);

  // The tool ("codex", "gemini"): the `provider` of its events.
  const std::string tool_;
  // The tool's event adapter (runtime_events).
  const runtime_events::RuntimeEventAdapter& adapter_;

  // ---- The runner's provider settings ----
  // The common settings of the runner's instance (runner_provider_record) into `settings`; the
  // record goes to `more` for the tool's own. A failure is logged ("读取 <tool_word> provider
  // 配置失败: ...") and keeps what was read.
  void _read_tool_settings(ToolProviderSettings& settings, spdlog::logger& log, std::string_view tool_word,
                           const std::function<void(const nlohmann::json& record)>& more = {}) const;
  // {model (its `model`, "unknown" without the key), provider: the tool, agent_type} of the
  // usage, statistics and result events.
  RunnerMetadata _tool_metadata(const ToolProviderSettings& settings) const;
  // "agent_start" {agent_type, model ("default" for none), provider: the tool} of a run.
  void _emit_tool_start(const ToolProviderSettings& settings);
  // The "error" {error_type, message, detail} of a failed attempt (_emit_attempt_error).
  void _emit_attempt_failure(const std::string& error_type, const std::string& message, const std::string& detail);

  // The reply text and tool calls of the current turn and of the session, shown again to a
  // socket that reconnects; the runner's runs fill them under turn_mu_.
  mutable std::mutex turn_mu_;
  std::string turn_text_;
  nlohmann::ordered_json turn_tool_calls_ = nlohmann::ordered_json::array();
  std::string session_text_;
  nlohmann::ordered_json session_tool_calls_ = nlohmann::ordered_json::array();

  // ---- For the runner's runs ----
  // Whether the calling run belongs to a turn (no "agent_start", no "result").
  bool _in_interactive_turn() const { return in_turn_.load(); }
  // The tool named the run's session (`id`, kept as the runner's session): a turn tells its
  // window at once, as "system_message" {subtype "init", session_id}, so that the window keeps
  // it even when the turn never ends (the backend killed); a run outside a turn tells nobody.
  void _note_turn_session(const std::string& id);
  // A reply segment of the run: in plan mode one that holds a plan question marks it.
  void _note_reply_segment(const std::string& segment);
  // A usage report of the run clears the plan-question mark.
  void _clear_plan_question_mark();
  // The destructor of the runner calls this first: stops the mode and joins the turn thread.
  void _shut_down_interactive() noexcept;
  // The data of a failed turn's "error": the failure's message and, for a model failure
  // (CLIAPIError), its type.
  static nlohmann::ordered_json _failure_data(const std::exception_ptr& error);

  // ---- The runner's current child ----
  std::shared_ptr<ChildProcess> _current_child() const;
  // `signal` to the current child's process group (to the child alone when the group cannot
  // be signalled); nothing without a child. A failure is logged ("<tool> 终止进程失败: ...").
  void _signal_child(int signal, spdlog::logger& log, std::string_view tool) noexcept;
  // Ends the current child with everything it started (agent_tree_end.h); returns at once.
  void _end_child_tree(std::string_view tool) noexcept;
  // What an attempt's child (detail/agent_child_attempt.h) is to the runner: the current
  // child, listed as an agent of the tool, ended at the attempt's end as `end` says (its
  // failures logged to `log`); a cancel of the interactive turn that came while it started
  // (and found no child to kill) ends it at once.
  AgentChildSetup _attempt_child_setup(AgentChildEnd end, spdlog::logger& log);

  // ---- What an attempt's output adds up to ----
  // The token counts of one attempt's process.
  struct RunTotals {
    int64_t input = 0, output = 0, cache_read = 0, reasoning = 0, num_turns = 0;
  };
  // A usage report: one turn more in the totals, its tokens in the session's count.
  void _count_usage(RunTotals& totals, const runtime_events::NormalizedUsage& usage);
  // The attempt's cost (the session's cost from now on) and the data of its "agent_stats"
  // before the metadata (with the session id, "" for none); the image count of the next turn is
  // used up.
  nlohmann::ordered_json _settle_run_stats(const RunTotals& totals, const std::string& model,
                                           const std::string& currency,
                                           std::chrono::steady_clock::time_point started_at);
  // "agent_usage" of a turn's usage data (its cost and session set by the tool's runner), with
  // the currency, the USD-to-CNY rate and the run's metadata.
  void _emit_turn_usage(nlohmann::ordered_json data, const std::string& currency, const RunnerMetadata& meta);
  // "result" of an attempt's final text with the run's metadata.
  void _emit_run_result(const std::string& text, const RunnerMetadata& meta);
  // A reply segment added to the turn and session texts and to `final_text`, each within
  // `limit` bytes (`all_kept` false when one was full); the text to emit for it.
  std::string _add_reply_segment(const std::string& segment, std::string& final_text, size_t limit, bool& all_kept);
  // A plain output line (and a newline) added to `plain_output` and to the session text, each
  // within `limit` bytes; false when one was full.
  bool _add_plain_line(const std::string& line, std::string& plain_output, size_t limit);
  // A tool call added to the turn's list and, with `in_session`, to the session's, each
  // keeping its last `limit` entries.
  void _add_tool_call(const nlohmann::ordered_json& data, bool in_session, size_t limit);

 private:
  struct Entry;   // of the conversation: {role, content}
  struct Queued;  // a message waiting for its turn, with the image count of its statistics

  // The thread's loop: turns while messages wait, then the turn-done event.
  void turn_loop(uint64_t generation);
  void run_turn(uint64_t generation, const Queued& queued);
  // send_message_nowait with the image count the turn's statistics get (none: as set).
  void enqueue(const nlohmann::ordered_json& message, std::optional<int64_t> image_count);
  // The turn's end is about to be told: with no message waiting, the turn is over.
  void _note_turn_over();
  // Marks the running turn cancelled, drops waiting messages, stops the child.
  void cancel_running_turn();
  // Joins the turn thread when it has ended within `wait` (never the calling thread).
  bool join_turn_thread(std::chrono::milliseconds wait);

  const std::string log_prefix_;
  const std::string thread_prefix_;
  const std::string os_thread_prefix_;
  const uint64_t runner_number_;

  ThreadEvent turn_done_{true};
  std::atomic<bool> in_turn_{false};

  mutable std::mutex mu_;  // guards every field below
  std::string system_prompt_;
  InteractiveOptions options_;
  std::string permission_mode_;
  std::vector<Entry> conversation_;            // the last SIMULATED_HISTORY_ENTRIES
  std::vector<Queued> queued_;                 // messages waiting for the running turn
  std::exception_ptr last_error_;
  bool started_ = false;
  bool stopped_ = false;
  bool plan_question_seen_ = false;
  bool thread_running_ = false;
  // Counts the sessions: a turn of an earlier session changes nothing of a later one.
  uint64_t generation_ = 0;
  std::thread thread_;
  std::shared_ptr<ThreadEvent> thread_done_;
  std::vector<std::pair<std::thread, std::shared_ptr<ThreadEvent>>> retired_;

  AgentChildSlot child_slot_;  // the running attempt's child, if any, and the last PID
};

}  // namespace quorvanel
