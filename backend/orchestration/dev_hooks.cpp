// backend/orchestration/dev_hooks.cpp: the process-wide hooks of dev_hooks.h.
#include "backend/orchestration/dev_hooks.h"

#include <mutex>

namespace quorvanel {
namespace {

// One lock covers all three sets, so a getter never sees a set half replaced by another thread.
struct HookTable {
  std::mutex mu;
  DevMemoryHooks memory;
  DevDeliberationHooks deliberation;
  DevMilestoneHooks milestone;
};

// Built on first use, so a setter called during static initialization still finds a constructed
// table.
HookTable& hook_table() {
  static HookTable table;
  return table;
}

}  // namespace

// Replaces the whole set: a member left empty in the argument clears the hook set before.
void set_dev_memory_hooks(DevMemoryHooks hooks) {
  std::lock_guard lock(hook_table().mu);
  hook_table().memory = std::move(hooks);
}
// The copy is made under the lock and called after it is released, so a hook may itself use these
// functions without deadlock.
DevMemoryHooks dev_memory_hooks() {
  std::lock_guard lock(hook_table().mu);
  return hook_table().memory;
}
void set_dev_deliberation_hooks(DevDeliberationHooks hooks) {
  std::lock_guard lock(hook_table().mu);
  hook_table().deliberation = std::move(hooks);
}
DevDeliberationHooks dev_deliberation_hooks() {
  std::lock_guard lock(hook_table().mu);
  return hook_table().deliberation;
}
void set_dev_milestone_hooks(DevMilestoneHooks hooks) {
  std::lock_guard lock(hook_table().mu);
  hook_table().milestone = std::move(hooks);
}
DevMilestoneHooks dev_milestone_hooks() {
  std::lock_guard lock(hook_table().mu);
  return hook_table().milestone;
}

}  // namespace quorvanel
