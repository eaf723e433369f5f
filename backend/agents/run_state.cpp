#include "backend/agents/run_state.h"

#include <array>
#include <stdexcept>
#include <utility>

namespace quorvanel {
namespace {

constexpr std::array<std::string_view, 7> kRunStatusNames = {"idle",    "initializing", "running", "paused",
                                                             "stopped", "completed",    "failed"};

}  // namespace

std::string_view run_status_name(RunStatus status) { return kRunStatusNames[static_cast<size_t>(status)]; }

std::optional<RunStatus> parse_run_status(std::string_view name) {
  for (size_t i = 0; i < kRunStatusNames.size(); ++i)
    if (kRunStatusNames[i] == name) return static_cast<RunStatus>(i);
  return std::nullopt;
}

RunState::RunState(std::string project_id, std::filesystem::path project_dir, RunStatus status)
    : project_id_(std::move(project_id)), project_dir_(std::move(project_dir)), status_(status) {}

void RunState::set_status(std::string_view name) {
  std::optional<RunStatus> status = parse_run_status(name);
  if (!status) throw std::invalid_argument("not a run status: " + std::string(name));
  set_status(*status);
}

void RunState::add_cli_pid(int pid) {
  std::lock_guard lock(pids_mu_);
  cli_pids_.insert(pid);
}

void RunState::remove_cli_pid(int pid) {
  std::lock_guard lock(pids_mu_);
  cli_pids_.erase(pid);
}

std::set<int> RunState::cli_pids() const {
  std::lock_guard lock(pids_mu_);
  return cli_pids_;
}

}  // namespace quorvanel
