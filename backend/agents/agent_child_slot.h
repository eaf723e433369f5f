// backend/agents/agent_child_slot.h: AgentChildSlot, a runner's current child: the child of
// the attempt that runs now (none between attempts) and the PID of the last child started,
// under one lock, so that stop, pause and the status questions (process_pid,
// is_process_alive) can come from any thread while an attempt adopts and forgets its child.
//
//   slot.adopt(child);                 // the attempt's child is the current one
//   if (auto child = slot.current()) end_agent_tree(child, "codex");
//   slot.forget(child);                // its attempt is over
//
// Threads: any.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

namespace quorvanel {

class ChildProcess;

class AgentChildSlot {
 public:
  // The current child, if any.
  std::shared_ptr<ChildProcess> current() const;
  // `child` becomes the current child, its PID the last one.
  void adopt(const std::shared_ptr<ChildProcess>& child);
  // `child` is no longer the current child (nothing when another one is).
  void forget(const std::shared_ptr<ChildProcess>& child);
  // The PID of the last child adopted; nullopt before the first.
  std::optional<int> last_pid() const;
  // Whether there is a current child and it has not exited.
  bool alive() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ChildProcess> child_;  // guarded by mu_
  std::optional<int> last_pid_;          // guarded by mu_
};

}  // namespace quorvanel
