// backend/agents/gemini_runner.h: GeminiAgentRunner, the runner of the Gemini tool `gemini` for
// provider instances of type "gemini".
//
// One child per attempt: `gemini --prompt=<text> --output-format stream-json [--resume <id>]
// [--approval-mode yolo] [-m <model>]` in the project folder, in a process group of its own,
// standard input from the null device. When the tool says it got no input that way ("No
// input provided via stdin"), the attempt is made once more with the prompt on standard input
// (a temporary file "quorvanel-gemini-prompt-*.txt", removed afterwards). A prompt longer than
// GEMINI_PROMPT_ARG_MAX_BYTES goes through standard input from the start: the kernel refuses a
// longer single argument, and the argument list is readable by every user of the machine. So
// does a prompt holding a NUL byte, where an argument would end.
//
//   GeminiAgentRunner runner(project_dir, on_event, should_stop, {}, "coder", "g1");
//   std::string text = runner.run(system_prompt, task);
//
// Approval: "--approval-mode yolo" only for a run with `skip_permissions`; otherwise the
// tool's own default mode, under which it refuses tools that need approval.
//
// Standard output: JSON lines by `type` (init, message, tool_use, tool_result, usage,
// turn_complete, result, error), other lines as the tool's own text. Standard error is read
// on a thread "gemini-stderr-<pid>" (the watchdog): its lines, freed of the tool's noise,
// are kept (the last GEMINI_STDERR_KEEP_LINES); retry notices become "system_message"
// statuses (one status and detail at most once per 15 s), and after 5 notices over at
// least 180 s the child is ended. A failed exit's detail holds the tool's error messages and
// its error reports on standard error, each with the JSON body it writes over several lines
// (the vendor's code, message and status), without the frames of their stack traces.
//
// `run` retries and falls back as the Codex runner does (circuit breakers, RETRY_DELAYS,
// FALLBACK_TRIGGER_TYPES); failures are GeminiAPIError of the type _classify_gemini_error
// gives.
//
// Chat windows use the simulated interactive mode (simulated_interactive.h): each message is
// one attempt (_run_once, no retries, breaker or fallback) on the runner's turn thread
// "gemini-interactive-turn-<n>", with "--approval-mode yolo" only when start_interactive skips
// permissions; the prompt is the system prompt, then "\n" and the history block while the
// session id is unknown. After the final "result" line of a turn the reading stops and the
// child gets linger_wait to exit. Cancelling a turn is `stop`. A saved session the tool
// refuses to resume (one cut in its first turn) is dropped: the turn starts a new session with
// the window's recent conversation in front of the system prompt, a one-shot run with its
// prompt as it is.
//
// Threads: `run` on one thread at a time per object, its events on that thread (the
// watchdog's "system_message" on the watchdog thread); `stop`, `_kill_process_tree` and the
// turn state from any thread; the interactive operations as simulated_interactive.h says.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/agents/agent_runner.h"
#include "backend/agents/cli_api_error.h"
#include "backend/agents/cli_runner.h"
#include "backend/agents/simulated_interactive.h"
#include "backend/utils/child_process.h"

namespace quorvanel {

// A model or provider failure of the Gemini runner; the fields of CLIAPIError, which it is.
class GeminiAPIError : public CLIAPIError {
 public:
  using CLIAPIError::CLIAPIError;
};

// A prompt longer than this goes on standard input instead of the argument list.
inline constexpr size_t GEMINI_PROMPT_ARG_MAX_BYTES = 100000;
// Standard-error lines kept per process.
inline constexpr size_t GEMINI_STDERR_KEEP_LINES = 200;
// The watchdog: this many retry notices end the child, however soon they come (the tool has
// no setting for its own retries, and each notice is a paid request that failed; a run of
// them within GEMINI_STDERR_RETRY_KILL_WINDOW is what it ends in practice).
inline constexpr int GEMINI_STDERR_RETRY_KILL_THRESHOLD = 5;
inline constexpr std::chrono::seconds GEMINI_STDERR_RETRY_KILL_WINDOW{180};
// A status with the same detail is not shown again within this time.
inline constexpr std::chrono::seconds GEMINI_STATUS_DEDUP_WINDOW{15};
// The most bytes one accumulated text of a run keeps; what comes after is still emitted.
inline constexpr size_t GEMINI_MAX_TEXT_BYTES = 8u << 20;
// The most entries a tool-call list keeps (the oldest go first).
inline constexpr size_t GEMINI_MAX_TOOL_CALL_ENTRIES = 1000;

// (type code, user message) of a Gemini error text (noise removed first).
std::pair<std::string, std::string> _classify_gemini_error(std::string_view text);
// The tool's noise lines removed (deprecation and terminal warnings, the yolo notice, ...).
std::string _clean_gemini_cli_noise(std::string_view text);
// The "Skill conflict detected:" warnings removed, keeping the real text after them.
std::string _strip_gemini_skill_conflicts(std::string_view text);
// The user status of a standard-error line, or nullopt when it is no retry notice.
std::optional<std::string> _gemini_stderr_status(std::string_view line);
// A short one-line detail of a standard-error line (HTML error pages reduced).
std::string _compact_gemini_stderr_detail(std::string_view text);
// The counts of a retry notice of the tool ("Attempt 2 failed with status 503. Retrying ..."):
// `attempt` and, when it names one, `error_status`; an empty object for any other line.
nlohmann::ordered_json _gemini_retry_counts(std::string_view line);

// The provider instance's settings a run uses: the common ones.
struct GeminiProviderSettings : ToolProviderSettings {};

// Waits of the Gemini runner; the tests shorten them.
struct GeminiTimings {
  // How long the child may go on after the final result of an interactive turn, and after
  // SIGTERM (from stop or that wait) before SIGKILL.
  std::chrono::milliseconds linger_wait{5000};
  // How long the reading waits for the standard-error thread after the child ended.
  std::chrono::milliseconds stderr_join_wait{2000};
  // How long one second of the retry waits lasts.
  std::chrono::milliseconds retry_delay_unit{1000};
  // The watchdog's monotonic clock.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class GeminiAgentRunner : public SimulatedInteractiveRunner {
 public:
  // Writes the agent type into the calling thread's trace context. Starts no process.
  GeminiAgentRunner(std::filesystem::path project_dir, RunnerEventCallback on_event = {},
                    StopCallback should_stop = {}, std::shared_ptr<RunState> project_state = {},
                    std::string agent_type = "unknown", std::optional<std::string> provider_instance_id = std::nullopt,
                    std::vector<std::string> fallback_provider_ids = {});
  // Ends the interactive mode (its turn thread joined) and kills a child that still runs.
  ~GeminiAgentRunner() override;

  // A run (`run` and `run_persistent` are this with two texts); image blocks become "[图片]".
  std::string run_content(const nlohmann::ordered_json& system_prompt, const nlohmann::ordered_json& user_message,
                          const RunOptions& options = {}, const std::string& prompt = {}) override;

  // One attempt without retries (see the file comment); `interactive_turn` marks a turn of
  // the simulated interactive mode (no "agent_start"/"result", the end-of-turn wait). When the
  // tool refuses to resume the runner's session ("Error resuming session: ..."), the session
  // is dropped and the attempt starts a new one with `fresh_prompt()` (else the prompt).
  std::string _run_once(const std::string& prompt, bool skip_permissions = true, bool interactive_turn = false,
                        const std::function<std::string()>& fresh_prompt = {});

  // SIGTERM to the child's process group, SIGKILL after linger_wait when it still runs.
  void stop() override;

  // ---- Parts of a run, also used by the tests ----
  // The tool's path; throws CLINotFoundError with the install hint.
  std::string _find_cli() const;
  GeminiProviderSettings _provider_settings() const;
  std::vector<std::string> _build_gemini_args(const std::string& cli, const std::string& prompt, bool prompt_by_option,
                                              bool skip_permissions) const;
  Environment _build_cli_env(const std::string& cli_path) const;
  static std::string _to_text(const nlohmann::ordered_json& content);
  RunnerMetadata _get_metadata() const;

  GeminiTimings timings;

  // ---- The simulated interactive session (simulated_interactive.h) ----
 protected:
  std::string _interactive_turn_prompt(const std::string& system_prompt, const std::string& history) const override;
  std::string _run_interactive_turn(const std::string& prompt, const nlohmann::ordered_json& message,
                                    const InteractiveOptions& options) override;

 private:
  struct Process;
  friend struct Process;

  // One child of an attempt: the prompt by option, else (too long, or not taken) on standard
  // input.
  std::string _run_child(const std::string& prompt, bool skip_permissions, bool interactive_turn);
  bool wait_for_retry(const GeminiAPIError& error, int retry);
  void signal_child_group(int signal);

};

}  // namespace quorvanel
