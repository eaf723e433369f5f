// backend/agents/process_kill_runner.h: the slot runner of a CLI task slot whose job is a plain
// child process (a dependency install, a build command), not an agent: the slot's cancel and
// the kill-all at shutdown call its _kill_process_tree, which hands the kill to the job. It
// runs no agent; every other operation does nothing.
//
// Threads: any; the kill function must be callable from any thread.
#pragma once

#include <functional>
#include <utility>

#include "backend/agents/agent_runner.h"

namespace quorvanel {

class ProcessKillRunner : public AgentRunner {
 public:
  explicit ProcessKillRunner(std::function<void()> kill);

  std::string run(const std::string&, const std::string&, const RunOptions&) override { return {}; }
  void _kill_process_tree() override;
  void start_interactive(const std::string&, const InteractiveOptions&) override {}
  void send_message_nowait(const nlohmann::ordered_json&) override {}
  std::string send_interactive_message(const nlohmann::ordered_json&, std::chrono::milliseconds) override { return {}; }
  void cancel_interactive() override {}
  void interrupt_and_send(const nlohmann::ordered_json&, int64_t) override {}
  std::optional<std::string> stop_interactive() override { return std::nullopt; }
  void respond_to_ask_user(const std::string&, const std::string&) override {}
  bool is_waiting_for_user() const override { return false; }
  bool is_turn_in_progress() const override { return false; }
  bool is_interactive_running() const override { return false; }
  bool is_process_alive() const override { return false; }
  std::optional<int> process_pid() const override { return std::nullopt; }
  std::string _permission_mode() const override { return {}; }
  std::string _interactive_turn_text() const override { return {}; }
  nlohmann::ordered_json _interactive_turn_tool_calls() const override { return nlohmann::ordered_json::array(); }
  std::string _interactive_session_text() const override { return {}; }
  nlohmann::ordered_json _interactive_session_tool_calls() const override { return nlohmann::ordered_json::array(); }

 private:
  std::function<void()> kill_;
};

}  // namespace quorvanel
