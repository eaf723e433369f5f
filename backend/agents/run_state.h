// backend/agents/run_state.h: what an agent runner reads and fills of the run it belongs to.
//
// A development run hands its runners the run state of its project: the runner takes the
// run's `status` as the reason of a stop request ("paused" interrupts a persistent run and
// waits for the resume, anything else ends the tool) and adds and removes the PIDs of the
// agent tools it starts, so that stopping the project reaches them. The development engine's
// RunState (backend/orchestration/project_state.h) builds on this record; the runners
// need only what is here.
//
// Threads: any thread: the status is one atomic value, the PIDs sit behind the object's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorvanel {

enum class RunStatus : uint8_t { idle, initializing, running, paused, stopped, completed, failed };

// "idle", "initializing", "running", "paused", "stopped", "completed", "failed".
std::string_view run_status_name(RunStatus status);
// The status a name stands for; nullopt for any other text.
std::optional<RunStatus> parse_run_status(std::string_view name);

class RunState {
 public:
  explicit RunState(std::string project_id, std::filesystem::path project_dir = {},
                    RunStatus status = RunStatus::idle);
  virtual ~RunState() = default;
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  const std::string& project_id() const { return project_id_; }
  const std::filesystem::path& project_dir() const { return project_dir_; }

  RunStatus run_status() const { return status_.load(); }
  std::string status() const { return std::string(run_status_name(status_.load())); }
  void set_status(RunStatus status) {
    if (status == RunStatus::stopped) stops_.fetch_add(1);
    status_.store(status);
  }
  // Throws std::invalid_argument for a name that is no status.
  void set_status(std::string_view name);
  // The stop check of the run's agents: paused or stopped.
  bool stop_requested() const {
    RunStatus s = status_.load();
    return s == RunStatus::paused || s == RunStatus::stopped;
  }
  // How often the status was set to stopped: a stop since a given moment shows as a change,
  // also when the status was still stopped from an earlier one.
  uint64_t stop_count() const { return stops_.load(); }

  // The PIDs of the agent tools that run for the project now.
  void add_cli_pid(int pid);
  void remove_cli_pid(int pid);
  std::set<int> cli_pids() const;

 private:
  const std::string project_id_;
  const std::filesystem::path project_dir_;
  std::atomic<RunStatus> status_;
  std::atomic<uint64_t> stops_{0};
  mutable std::mutex pids_mu_;
  std::set<int> cli_pids_;
};

}  // namespace quorvanel
