#include "backend/agents/process_kill_runner.h"

namespace quorvanel {

ProcessKillRunner::ProcessKillRunner(std::function<void()> kill)
    : AgentRunner({}, {}, {}, {}, "process", std::nullopt, {}, "process_runner"), kill_(std::move(kill)) {}

void ProcessKillRunner::_kill_process_tree() {
  if (kill_) kill_();
}

}  // namespace quorvanel
