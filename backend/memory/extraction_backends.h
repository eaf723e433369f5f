// backend/memory/extraction_backends.h: how the memory extractions ask a model for entries:
// the Claude Code tool started once in text mode in the project folder, an OpenAI-compatible
// chat-completions call, or a runner of the agent layer. Each backend answers the reply as
// canonical entries (at most 2, source "feature-extraction") or nullopt; none of them throws.
//
// The command-line backend has one process-wide breaker for every project and both kinds of
// extraction: after 3 consecutive failures it starts nothing for 300 s (measured on the
// steady clock), then lets the next call try again. A call is bounded: 60 s, after which the
// tool's whole process group is ended, and a bounded capture of its output. A prompt too long
// for one argument goes on standard input. A reply that holds no valid entry is an answer
// (empty text), not a failure.
//
//   auto md = extraction_backends().extract_by_provider(project_dir, provider, sys, user, combined);
//
// The agent layer sits above memory: what it gives (the provider type of an instance, a
// runner's answer) comes through MemoryExtractionHooks, set at start-up; unset hooks mean a
// provider of unknown type and no runner backend.
//
// Threads: any thread but the event loop; each call blocks for its child or its requests. The
// breaker's values are read and changed under one lock, never held while a child runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {
class ChildProcess;
struct ChildOptions;
}  // namespace quorvanel

namespace quorvanel::memory_extraction {

inline constexpr int64_t kCliMaxFailures = 3;
inline constexpr std::chrono::seconds kCliCooldown{300};
inline constexpr std::chrono::seconds kCliTimeout{60};
// Each captured stream keeps at most its first this many bytes (the rest is read and dropped).
inline constexpr size_t kCliCaptureBytes = 256 * 1024;
// How long the output is still read after the tool ended.
inline constexpr std::chrono::seconds kCliDrainAfterExit{2};
// A prompt longer than this goes on standard input (one argument may hold 128 KiB).
inline constexpr size_t kMaxPromptArgumentBytes = 96 * 1024;
inline constexpr std::chrono::seconds kHttpTotalTimeout{30};
inline constexpr std::chrono::seconds kHttpConnectTimeout{10};
inline constexpr int kHttpMaxTokens = 1024;
inline constexpr double kHttpTemperature = 0.2;

// What the agent layer answers for a runner backend call.
struct RunnerReply {
  // The runner is a Claude Code or Codex runner: the command-line backend takes the call.
  bool use_cli = false;
  // The answer of any other runner's one-turn run.
  std::string text;
};

struct MemoryExtractionHooks {
  // The stored instance's type ("claude" for none or an unknown one).
  std::function<std::string(const std::optional<std::string>& provider_instance_id)> provider_type;
  // Makes the instance's runner for the project and, unless it is a Claude Code or Codex
  // runner, runs the system prompt and message for one turn. Throws on any failure.
  std::function<RunnerReply(const std::filesystem::path& project_dir, const std::optional<std::string>& provider_instance_id,
                            const std::string& system_prompt, const std::string& message)>
      run_runner;
};

struct BackendOptions {
  std::chrono::milliseconds cli_timeout = kCliTimeout;
  // Between SIGTERM and SIGKILL of the tool's group at its time-out.
  std::chrono::milliseconds cli_kill_grace{2000};
  // The breaker's clock; empty: std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The waits between HTTP attempts (one attempt more than waits).
  std::vector<std::chrono::milliseconds> http_delays{std::chrono::seconds(2), std::chrono::seconds(5)};
  // How a wait is spent; empty: sleeping.
  std::function<void(std::chrono::milliseconds)> http_wait;
};

struct BreakerState {
  int64_t fail_count = 0;
  bool open = false;
};

// The process-wide backends (process_object; tests make one with their own options).
class ExtractionBackends {
 public:
  explicit ExtractionBackends(BackendOptions options = {});

  // `claude -p <prompt> --output-format text --max-turns 1` in the project folder.
  // `soft_output_limit`: a failure that reports the output-token limit answers nullopt
  // without counting towards the breaker.
  std::optional<std::string> extract_via_cli(const std::filesystem::path& project_dir, const std::string& prompt,
                                             bool soft_output_limit = false);
  // POST <base_url or api_base>/chat/completions of the instance (its key in the
  // Authorization header), up to 3 attempts.
  std::optional<std::string> extract_via_openai_compatible(const std::string& system_prompt,
                                                           const std::string& user_message,
                                                           const std::string& provider_instance_id);
  std::optional<std::string> extract_via_runner(const std::filesystem::path& project_dir, const std::string& system_prompt,
                                                const std::string& message,
                                                const std::optional<std::string>& provider_instance_id,
                                                bool soft_output_limit = false);

  // The backend of the provider's type: "claude_cli" (or no provider) the command line with
  // `combined`; "openai" and "openai_compatible" HTTP with the two parts; any other the runner
  // with the system prompt and `combined`.
  std::optional<std::string> extract_by_provider(const std::filesystem::path& project_dir,
                                                 const std::optional<std::string>& provider_instance_id,
                                                 const std::string& system_prompt, const std::string& user_message,
                                                 const std::string& combined, bool soft_output_limit = false);

  BreakerState breaker() const;

  // Shutdown: kills the process group of every tool started here that still runs, and starts
  // no more (each call then answers nullopt).
  void stop_children();

 private:
  struct CliRun {
    int exit_code = -1;
    bool timed_out = false;
    bool stopped = false;
    std::string stdout_text;
    std::string stderr_text;
  };
  // Runs the tool to its end with its output captured (bounded), `input` on standard input.
  // Throws SpawnError when it can't be started.
  CliRun run_cli(const std::vector<std::string>& argv, ChildOptions options, const std::string* input);
  std::chrono::steady_clock::time_point now() const;
  bool breaker_admits();
  void breaker_failure(const std::string& detail);
  void breaker_success();

  BackendOptions options_;
  mutable std::mutex mu_;
  int64_t fail_count_ = 0;
  std::chrono::steady_clock::time_point disabled_until_{};
  bool stopping_ = false;
  std::set<ChildProcess*> children_;  // running tools (signalled under mu_)
};

ExtractionBackends& extraction_backends();

// The provider type of an instance through the hooks; "" when they are not set.
std::string provider_type_of(const std::optional<std::string>& provider_instance_id);

// A reply as canonical entries: source "feature-extraction", created today (UTC), risk
// "low", confidence 0.8, at most 2, joined by an empty line; "" when none survives.
std::string extract_md_from_response(std::string_view reply);
// The output shows the tool stopped at its output-token limit.
bool is_output_limit_error(std::string_view out, std::string_view err);

}  // namespace quorvanel::memory_extraction
