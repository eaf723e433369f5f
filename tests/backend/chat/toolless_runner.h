// tests/backend/chat/toolless_runner.h: a chat runner without a tool, for the tests that
// register runners in the window manager themselves: alive from start_interactive until
// stop_interactive, in a turn while the test says so; everything else does nothing.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "backend/agents/agent_runner.h"

namespace qvtest {

// Stands in for AgentRunner with fixed answers and two public flags, so a test can stage a
// runner's state without starting any process. The start and stop calls set `alive`, and both
// `is_interactive_running` and `is_process_alive` read it; `in_turn` changes only when a test
// writes it. Tests may also write `alive` directly, to play a process that ended on its own.
class ToolessRunner : public quorvanel::AgentRunner {
 public:
  ToolessRunner(const std::filesystem::path& dir, std::string agent_type,
                std::optional<std::string> provider_instance_id = std::nullopt)
      : AgentRunner(dir, {}, {}, {}, std::move(agent_type), std::move(provider_instance_id), {}, "cli_runner") {}

  std::string run(const std::string&, const std::string&, const quorvanel::RunOptions&) override { return {}; }
  void _kill_process_tree() override {}
  void start_interactive(const std::string&, const quorvanel::InteractiveOptions&) override { alive = true; }
  void send_message_nowait(const nlohmann::ordered_json&) override {}
  std::string send_interactive_message(const nlohmann::ordered_json&, std::chrono::milliseconds) override {
    return {};
  }
  void cancel_interactive() override {}
  void interrupt_and_send(const nlohmann::ordered_json&, int64_t) override {}
  std::optional<std::string> stop_interactive() override {
    alive = false;
    return std::nullopt;
  }
  void respond_to_ask_user(const std::string&, const std::string&) override {}
  bool is_waiting_for_user() const override { return false; }
  // Answers from `in_turn` alone and does not look at `alive`. Stopping the runner leaves the flag
  // as it was, so a stopped runner can still report a turn; callers have to combine both answers.
  bool is_turn_in_progress() const override { return in_turn; }
  bool is_interactive_running() const override { return alive; }
  bool is_process_alive() const override { return alive; }
  std::optional<int> process_pid() const override { return std::nullopt; }
  std::string _permission_mode() const override { return {}; }
  std::string _interactive_turn_text() const override { return {}; }
  nlohmann::ordered_json _interactive_turn_tool_calls() const override { return nlohmann::ordered_json::array(); }
  std::string _interactive_session_text() const override { return {}; }
  nlohmann::ordered_json _interactive_session_tool_calls() const override { return nlohmann::ordered_json::array(); }

  // Atomic because a test may write the flags while server code reads them on another thread. It
  // starts false, so a runner counts as dead until `start_interactive` is called.
  std::atomic<bool> alive{false};
  std::atomic<bool> in_turn{false};
};

}  // namespace qvtest
