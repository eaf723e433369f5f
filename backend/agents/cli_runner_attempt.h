// backend/agents/cli_runner_attempt.h: what the one-shot and the persistent attempt of
// the Claude Code runner share: the child's life (detail/agent_child_attempt.h: the runner's
// current child, listed, announced, watched, its error output read, "process_exited" at its
// release), the state of its reading, the stop by the user and the last of the attempt.
// cli_runner_attempt.cpp holds it and the one-shot attempt; cli_runner_persistent.cpp the
// persistent one.
//
//   struct CLIAgentRunner::Attempt : CLIAgentRunner::ChildAttempt { ... };
//   start_child(argv, env, [this] { return runner.should_stop(); });
//   ...
//   release(life.end(), /*join_threads=*/true);
//
// Threads: the attempt's thread (the watchdog's stop runs on its own thread).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/agents/cli_runner.h"
#include "backend/agents/cli_settings_file.h"
#include "backend/agents/detail/agent_child_attempt.h"

namespace quorvanel {

struct CLIAgentRunner::ChildAttempt {
  // `end`: how the attempt's end ends a child that still runs.
  ChildAttempt(CLIAgentRunner& r, AgentChildEnd end);
  virtual ~ChildAttempt() = default;
  ChildAttempt(const ChildAttempt&) = delete;
  ChildAttempt& operator=(const ChildAttempt&) = delete;

  // The attempt with the tool at `cli`: its final text.
  virtual std::string run(const std::string& cli, const std::string& system_prompt, const std::string& user_message,
                          const RunOptions& options) = 0;
  // run with the tool's path (CLINotFoundError without it). A model error passes as it is:
  // its event is out already, or held for the retry loop to decide on. Any other failure is
  // logged ("<failure_words>: ..."), goes out as "error" and passes.
  std::string run_guarded(std::string_view failure_words, const std::string& system_prompt,
                          const std::string& user_message, const RunOptions& options);

  // Starts the child as the runner's current child, registers and announces it; the watchdog
  // ends its group when `stop_test` says so while the tool is silent; its error output is read.
  void start_child(const std::vector<std::string>& argv, const Environment& env, std::function<bool()> stop_test);
  // The run's metadata and the currency of its model, before the output is read.
  void read_metadata(spdlog::logger& log);
  // Ends the child at the user's stop: what streamed of a message whose assistant line did not
  // come was shown and is kept; "agent_text" of the stop.
  void stop_by_user();
  // How a read takes the tool results of a user line: whether a denial is also looked for in
  // a result's text blocks (else only in a result that is text), and whether the "tool_result"
  // events carry the run's metadata.
  struct ToolResultReading {
    bool denials_in_text_blocks = false;
    bool with_metadata = false;
  };
  // A line the one-shot and the persistent read take alike: an assistant line (but for the
  // tool's own message about a failed request, whose error follows as its result), the tool
  // results of a user line (each "tool_result"; at the limit of permission denials the
  // child's group is ended and the run fails with a permission error), a stream event's turn
  // start and text delta, and a system line. False for a line of any other type.
  bool take_shared_line(const std::string& type, const nlohmann::ordered_json& line, const RunOptions& options,
                        ToolResultReading reading);
  // The last of the child, once its group was ended: "process_exited" with `seen` (its status
  // before any kill), with `join_threads` its reads ended and the attempt's threads joined,
  // no longer the runner's child, unlisted, out of the run state; the settings file removed.
  void release(std::optional<int> seen, bool join_threads) noexcept;
  // The runner's setup of its children with "process_exited" at their release.
  static AgentChildSetup exit_announcing_setup(CLIAgentRunner& r, AgentChildEnd end);

  CLIAgentRunner& runner;
  std::unique_ptr<CliSettingsFile> settings_file;

  RunnerMetadata meta;
  nlohmann::ordered_json meta_json;
  std::string currency;
  int denials = 0;

  std::string final_text;
  bool stopped_by_user = false;
  StreamState stream;

  // The child, its watchdog, its error-output reader and the one-shot's input writer.
  AgentChildAttempt life;
};

}  // namespace quorvanel
