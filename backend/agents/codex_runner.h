// backend/agents/codex_runner.h: CodexAgentRunner, the runner of the Codex tool `codex` for
// provider instances of type "codex" or "openai".
//
// One child per attempt: `codex exec --json` (or `codex exec resume --json ... <thread>`) in
// the project folder, in a session and process group of its own, the prompt on its standard
// input, which is then closed. Each output line becomes events as it arrives: JSON lines by
// their `type` and item type (thread, agent messages, command runs, MCP calls, file changes
// and reads, usage, failures), other lines as the tool's own text, its "[error]" lines as
// failures and its "Reconnecting..." notices as "api_retry". The tool keeps no process
// between prompts; a later run on the same runner resumes the tool's thread by its id.
//
//   CodexAgentRunner runner(project_dir, on_event, should_stop, {}, "coder", "openai-1");
//   std::string text = runner.run(system_prompt, task);
//   auto review = runner.run_review();            // the uncommitted changes
//   review = runner.run_review(std::nullopt, "Review git diff abc1234 ...");   // as instructed
//
// Text and image blocks: `run_content` takes the system prompt and the user message as text
// or as lists of content blocks. Image blocks become `--image` files: Base64 data is written
// into a temporary folder of the run ("quorvanel-codex-images-*", removed on every way out);
// a block that names a file is used only when the file lies (links followed) inside the
// project folder or the image cache folder, since the tool sends it to the provider.
//
// Provider settings come from the instance (the runner's, else the selected one): `model`
// ("-m"), `api_key` (CODEX_API_KEY of the child, which the tool's own OpenAI provider reads,
// and OPENAI_API_KEY, which the custom provider reads; never on the command line), `base_url`
// (a custom endpoint: twelve "-c" overrides that point the tool at it) and
// `reasoning_effort` (one of CODEX_REASONING_EFFORTS, else left out with a warning). The
// overrides are TOML values the tool parses, so a base address with a quote, a backslash or
// a control character, or one that is no http(s) address, fails the run with
// InvalidInputError before anything starts.
//
// `run` tries the runner's provider instance, then the fallback instances, each while its
// circuit breaker (circuit_breaker.h) lets requests through: a model error of a retried type
// (RETRYABLE_TYPES) is retried up to 5 times on the same instance after 2, 4, 8, 16 and 32 s
// ("api_retry" before each wait); a bad key or an exhausted balance, any other model error
// and the sixth failure move on to the next instance ("provider_fallback"; the runner keeps
// it). A fallback of another tool's type fails the run with "provider_fallback_cross_type";
// when every instance was skipped (or none is given) the run fails with "api_error"
// ("所有 provider 重试耗尽（含熔断跳过）"); otherwise the last instance's last error ends it,
// with `retried` its retry count. A wait ends at once when the run is stopped (should_stop(),
// _kill_process_tree). Other failures pass at once.
//
// How one attempt ends:
//   - the tool exited with 0: the joined agent messages (else its plain output, trimmed);
//     "agent_stats" and "result" are emitted; with no reply, no tool call and some usage the
//     run fails with "empty_output" after the statistics;
//   - should_stop() answered true while output came (the tool is sent SIGTERM) or after a
//     non-zero exit: the text so far, no error;
//   - an "[error]" line, "turn.failed", an "error" line, another non-zero exit: an "error"
//     event and CodexAPIError of the classified type (_classify_codex_error);
//   - the tool missing: CLINotFoundError; an empty prompt: InvalidInputError; a prompt over
//     CODEX_CLI_KNOWN_MAX_INPUT_CHARS code points: CodexAPIError "context_length"; the tool
//     that cannot be started: CodexAPIError "cli_error" (a resumed thread is first retried
//     once as a new one).
// Every way out leaves no process of the tool's group alive and no image file behind.
// Standard error is read while the tool runs; its first and last CODEX_STDERR_KEEP_BYTES
// are kept.
//
// Chat windows use the simulated interactive mode (simulated_interactive.h): each message is
// one `run` on the runner's turn thread "codex-interactive-turn-<n>", with the skip-permissions
// choice of start_interactive; the prompt is the system prompt and, until the thread id is
// known, the history block, joined with "\n". A failed turn's "error" carries `terminal` true.
// Cancelling a turn kills the child's group.
//
// Threads: `run`, `run_content` and `run_review` on one thread at a time per object, their
// events on that thread; `stop`, `_kill_process_tree`, the turn state and the record from
// any thread; the interactive operations as simulated_interactive.h says.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <filesystem>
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

// A model or provider failure of the Codex runner; the fields of CLIAPIError, which it is.
class CodexAPIError : public CLIAPIError {
 public:
  using CLIAPIError::CLIAPIError;
};

// Characters (code points) of one prompt the tool is known to take.
inline constexpr size_t CODEX_CLI_KNOWN_MAX_INPUT_CHARS = 1048576;
inline constexpr const char* CODEX_BYPASS_APPROVALS_ARG = "--dangerously-bypass-approvals-and-sandbox";
// Given with "-c" to every codex command: the tool otherwise writes a snapshot of its shell's
// environment (the provider's key among it) under ~/.codex/shell_snapshots, readable by every
// local user, and removes it only when it ends cleanly; a backend killed meanwhile left it.
inline constexpr const char* CODEX_NO_SHELL_SNAPSHOT_SETTING = "features.shell_snapshot=false";
// The reasoning efforts passed to the tool; any other value is left out.
inline constexpr std::array<std::string_view, 5> CODEX_REASONING_EFFORTS = {"minimal", "low", "medium", "high",
                                                                          "xhigh"};
// What is kept of the tool's standard error: its first and its last this many bytes.
inline constexpr size_t CODEX_STDERR_KEEP_BYTES = 64u << 10;
// The most bytes one accumulated text of a run keeps (reply, plain output, turn and session
// texts); what comes after is still emitted, not kept.
inline constexpr size_t CODEX_MAX_TEXT_BYTES = 8u << 20;
// The most entries a tool-call list keeps (the oldest go first).
inline constexpr size_t CODEX_MAX_TOOL_CALL_ENTRIES = 1000;

// (type code, user message) of a Codex error text, by the first matching rule: a full
// context window, an input over the tool's limit, a custom endpoint without the key header,
// no log-in ("invalid_key"), a request the vendor refused ("invalid_request": a status that
// says so, or the vendor's body of type "invalid_request_error", the tool's form of a 400),
// a broken stream, a missing or odd standard input or working folder, a model at capacity, a
// failed WebSocket, rate limits, balance, keys, upstream failures; anything else "api_error"
// with "Codex API 错误: " and the first 120 characters of the text. Status numbers (401, 429,
// 402, 500, ...) count only as whole numbers, not as digits of a longer one.
std::pair<std::string, std::string> _classify_codex_error(std::string_view text);

// The data of an "api_retry" event for a line of the tool that says it reconnects (it
// contains "reconnecting" and names a broken stream or transport, or counts its tries), else
// nullopt ("Reconnecting... waiting for network" counts no try and is the tool's wait for a
// vendor it cannot reach: no notice). `attempt` and `max_retries` come from
// "Reconnecting... 2/5", else 1 and 5.
std::optional<nlohmann::ordered_json> _parse_codex_reconnect_notice(std::string_view line);

// The images of one run. Base64 image blocks are written into a temporary folder made on
// first use, which goes (with its files) when the object goes.
class CodexRunImages {
 public:
  CodexRunImages() = default;
  ~CodexRunImages();
  CodexRunImages(const CodexRunImages&) = delete;
  CodexRunImages& operator=(const CodexRunImages&) = delete;

  // Writes the decoded image as "quorvanel-input-<n><ext>" and returns its path. Throws
  // std::system_error when it cannot be written.
  std::filesystem::path write(std::string_view bytes, std::string_view extension);
  // Adds a file to pass as it is.
  void add(const std::filesystem::path& file) { paths_.push_back(file.string()); }

  // The image files, in order of their blocks.
  const std::vector<std::string>& paths() const { return paths_; }
  // The temporary folder, once made.
  const std::optional<std::filesystem::path>& folder() const { return folder_; }

 private:
  std::optional<std::filesystem::path> folder_;
  std::vector<std::string> paths_;
};

// The Codex tool's options for an instance at `base_url`: none for the default address, else
// the custom provider's "-c" overrides (model_provider, its name, wire API, OpenAI auth, the
// key's variable OPENAI_API_KEY, the normalised address and its retries: none per request,
// MAX_API_RETRIES per stream). Throws InvalidInputError when the
// address cannot go into them safely.
std::vector<std::string> codex_custom_provider_args(const std::string& base_url);

// The provider instance's settings a run uses: the common ones and the reasoning effort.
struct CodexProviderSettings : ToolProviderSettings {
  std::string reasoning_effort;  // as stored, before the check against the known set
};

// What a command line of one attempt is made of besides the runner's state.
struct CodexExecSpec {
  bool skip_permissions = true;
  // A read-only sandbox and no bypass (run_is_read_only).
  bool read_only = false;
  bool image_generation = false;
  std::vector<std::string> image_paths;
};

// The outcome of run_review.
struct CodexReviewResult {
  std::string output;
  bool success = false;
};

class CodexAgentRunner : public SimulatedInteractiveRunner {
 public:
  // Writes the agent type into the calling thread's trace context. Starts no process.
  CodexAgentRunner(std::filesystem::path project_dir, RunnerEventCallback on_event = {},
                   StopCallback should_stop = {}, std::shared_ptr<RunState> project_state = {},
                   std::string agent_type = "unknown", std::optional<std::string> provider_instance_id = std::nullopt,
                   std::vector<std::string> fallback_provider_ids = {});
  // Ends the interactive mode (its turn thread joined) and kills a child that still runs.
  ~CodexAgentRunner() override;

  // A run (see the file comment; `run` and `run_persistent` are this with two texts). A
  // non-empty `prompt` is sent without images.
  std::string run_content(const nlohmann::ordered_json& system_prompt, const nlohmann::ordered_json& user_message,
                          const RunOptions& options = {}, const std::string& prompt = {}) override;

  // `codex exec review` of the project: against `base_branch` when given, else as
  // `custom_prompt` asks when given (then the instructions name what to review), else the
  // uncommitted changes; `custom_prompt` goes last. Emits "agent_start" (mode
  // "review"), each output line as "agent_text" and, on success, "result". Its child is not
  // the runner's process and should_stop() is not asked. Throws CLINotFoundError, and
  // SpawnError when the tool cannot be started.
  CodexReviewResult run_review(const std::optional<std::string>& base_branch = std::nullopt,
                               const std::optional<std::string>& custom_prompt = std::nullopt);

  // Ends the child with everything it started while the child runs.
  void stop() override;

  // ---- Parts of a run, also used by the tests ----
  // The tool's path; throws CLINotFoundError with the install hint.
  std::string _find_cli() const;
  CodexProviderSettings _provider_settings() const;
  // The command line of one attempt, from the runner's session id and provider settings.
  // Throws InvalidInputError for a custom base address that cannot go into an override.
  std::vector<std::string> _build_codex_exec_args(const std::string& cli, const CodexExecSpec& spec) const;
  // The child's whole environment for the tool at `cli_path`.
  Environment _build_cli_env(const std::string& cli_path) const;
  // A text or list of content blocks as text; image blocks go to `images` and become a
  // note (or "[图片无法读取]").
  std::string _to_text_and_image_paths(const nlohmann::ordered_json& content, CodexRunImages& images) const;
  // {model, provider "codex", agent_type} of usage, statistics and result events.
  RunnerMetadata _get_metadata() const;

  RunnerTimings timings;

  // ---- The simulated interactive session (simulated_interactive.h) ----
 protected:
  std::string _interactive_turn_prompt(const std::string& system_prompt, const std::string& history) const override;
  std::string _run_interactive_turn(const std::string& prompt, const nlohmann::ordered_json& message,
                                    const InteractiveOptions& options) override;

 private:
  struct Attempt;
  friend struct Attempt;

  // Emits "api_retry" and waits before retry `retry` (0-based) after `error`; false when the
  // run was stopped before or during the wait.
  bool wait_for_retry(const CodexAPIError& error, int retry);
  // One process: starts the tool (a resumed thread that cannot start is retried once as a
  // new one) and reads it to its end.
  std::string run_attempt(const std::string& cli, const std::string& prompt, const CodexExecSpec& spec);
  // The project's MCP servers as "-c" options (their environment values put into `env`), for
  // a project the workspace rendered for the tool; none otherwise.
  std::vector<std::string> add_mcp_servers(Environment& env) const;
  // The command line of run_review, and its "agent_start" (mode "review") with its log line.
  std::vector<std::string> review_args(const std::string& cli, const CodexProviderSettings& settings,
                                       const std::optional<std::string>& base_branch,
                                       const std::optional<std::string>& custom_prompt) const;
  void emit_review_start(const CodexProviderSettings& settings, const std::vector<std::string>& argv);
  // The custom-provider elements (codex_custom_provider_args), or none for the default address.
  std::vector<std::string> custom_provider_args(const CodexProviderSettings& settings) const;

};

}  // namespace quorvanel
