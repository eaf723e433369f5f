#include "backend/agents/agent_child_slot.h"

#include "backend/utils/child_process.h"

namespace quorvanel {

std::shared_ptr<ChildProcess> AgentChildSlot::current() const {
  std::lock_guard lock(mu_);
  return child_;
}

void AgentChildSlot::adopt(const std::shared_ptr<ChildProcess>& child) {
  std::lock_guard lock(mu_);
  child_ = child;
  last_pid_ = child->pid();
}

void AgentChildSlot::forget(const std::shared_ptr<ChildProcess>& child) {
  std::lock_guard lock(mu_);
  if (child_ == child) child_.reset();
}

std::optional<int> AgentChildSlot::last_pid() const {
  std::lock_guard lock(mu_);
  return last_pid_;
}

bool AgentChildSlot::alive() const {
  const std::shared_ptr<ChildProcess> child = current();
  return child && child->running();
}

}  // namespace quorvanel
