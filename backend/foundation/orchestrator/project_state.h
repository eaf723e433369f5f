// backend/foundation/orchestrator/project_state.h: the run state of one project's development run.
//
// The development engine keeps one ProjectState per project it runs; the agent runners it
// starts read `status` as the reason of a stop request ("paused", "stopped", ...) and add and
// remove the PIDs of the agent tools they start, so that stopping the project reaches them.
// The engine itself builds on this record; the runners need only what is here.
//
// Threads: any thread: every field is read and written under the object's lock.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace quorvanel {

class ProjectState {
 public:
  // "idle", "initializing", "running", "paused", "stopped", "completed" or "failed".
  explicit ProjectState(std::string project_id, std::filesystem::path project_dir = {},
                        std::string status = "idle");
  ProjectState(const ProjectState&) = delete;
  ProjectState& operator=(const ProjectState&) = delete;

  const std::string& project_id() const { return project_id_; }
  const std::filesystem::path& project_dir() const { return project_dir_; }

  std::string status() const;
  void set_status(std::string status);

  // The PIDs of the agent tools that run for the project now.
  void add_cli_pid(int pid);
  void remove_cli_pid(int pid);
  std::set<int> cli_pids() const;

 private:
  const std::string project_id_;
  const std::filesystem::path project_dir_;
  mutable std::mutex mu_;
  std::string status_;
  std::set<int> cli_pids_;
};

}  // namespace quorvanel
