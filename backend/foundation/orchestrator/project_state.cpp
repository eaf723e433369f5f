/*
 * Keeps the changing parts of a run, its status and its agent PIDs, behind one mutex; the id and
 * folder are const and need no lock. Readers get copies, which may be out of date once returned.
 */
#include "backend/foundation/orchestrator/project_state.h"

#include <utility>

namespace quorvanel {

ProjectState::ProjectState(std::string project_id, std::filesystem::path project_dir, std::string status)
    : project_id_(std::move(project_id)), project_dir_(std::move(project_dir)), status_(std::move(status)) {}

std::string ProjectState::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void ProjectState::set_status(std::string status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

// A PID added twice is held once, so a single removal drops it.
void ProjectState::add_cli_pid(int pid) {
  std::lock_guard lock(mu_);
  cli_pids_.insert(pid);
}

void ProjectState::remove_cli_pid(int pid) {
  std::lock_guard lock(mu_);
  cli_pids_.erase(pid);
}

std::set<int> ProjectState::cli_pids() const {
  std::lock_guard lock(mu_);
  return cli_pids_;
}

}  // namespace quorvanel
