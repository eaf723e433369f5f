// backend/agents/cli_manager.h: the runner cache of the one-shot Claude Code jobs outside the
// chat windows and the development engine (the skill creators, project creation with
// analysis, the simple project chat).
//
// It hands out three kinds of runner: one that works in the application's resource folder
// (get_kelvory_cli, new on every call, so the tool sees the skills shipped with the
// application), one that works in a plain folder that is no project (get_folder_cli, new on
// every call: the skill creators write the new skill in its own folder) and one per key that
// works in a project folder and is kept between calls (get_project_cli), so that its next run
// resumes the tool's session. The key is normally a project id; a caller that wants a runner
// of its own passes a key nobody else uses.
//
//   auto runner = cli_manager().get_project_cli(project_dir, project_id, on_event);
//   std::string reply = cli_manager().run_cli(runner, message, std::nullopt, tools);
//
// A kept runner is handed out again only while it is idle: from the moment get_project_cli
// answers it until the caller drops the last copy of that pointer, the runner counts as busy,
// and a call for its key meanwhile gets a new runner that is not kept (its callbacks are never
// swapped under a running job). A kept runner is rebuilt when the project's effective
// provider instance no longer matches it. At most `max_kept_runners` are kept; beyond that
// the least recently handed out is forgotten (its holder, if any, keeps it).
//
// Threads: any thread but the event loop (project settings and the project's skill files are
// read); run_cli blocks for the whole run. The map is guarded by one lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/agents/runner_event.h"

namespace quorvanel {

class CLIAgentRunner;

struct CLIManagerSettings {
  size_t max_kept_runners = 64;
};

class CLIManager {
 public:
  // Takes the resource root (project_root) once.
  explicit CLIManager(CLIManagerSettings settings = {});
  CLIManager(const CLIManager&) = delete;
  CLIManager& operator=(const CLIManager&) = delete;

  // A new runner in `kelvory_dir` with the given callbacks and no provider instance (the
  // runner's own default choice applies); not kept.
  std::shared_ptr<CLIAgentRunner> get_kelvory_cli(RunnerEventCallback on_event = {}, StopCallback should_stop = {});

  // A new runner working in `folder`, a folder that is no project (a skill being written):
  // nothing is rendered into it and the tool gets no platform MCP server. It uses
  // `provider_instance_id` (none: the runner's own default choice); not kept.
  std::shared_ptr<CLIAgentRunner> get_folder_cli(const std::filesystem::path& folder,
                                                 std::optional<std::string> provider_instance_id = std::nullopt,
                                                 RunnerEventCallback on_event = {}, StopCallback should_stop = {});

  // The kept runner of `key`, or a new one bound to the project's effective provider
  // instance (kept under `key` when one is given). A kept runner handed out again gets the
  // given callbacks (none: events are ignored, the run never asked to stop).
  std::shared_ptr<CLIAgentRunner> get_project_cli(const std::filesystem::path& project_dir,
                                                  const std::optional<std::string>& key = std::nullopt,
                                                  RunnerEventCallback on_event = {}, StopCallback should_stop = {});

  // One blocking one-shot run of the runner; its reply text. Errors are those of `run`.
  std::string run_cli(const std::shared_ptr<CLIAgentRunner>& runner, const std::string& user_message,
                      const std::optional<std::string>& system_prompt = std::nullopt,
                      const std::optional<std::vector<std::string>>& allowed_tools = std::nullopt,
                      bool skip_permissions = true, int max_turns = 50);

  // The resource root as text.
  const std::string kelvory_dir;

  // The keys of the kept runners, sorted.
  std::vector<std::string> kept_keys() const;

 private:
  struct Lease;
  struct Kept {
    std::shared_ptr<CLIAgentRunner> runner;
    std::weak_ptr<Lease> lease;  // expired: nobody holds the runner
    uint64_t handed_out = 0;     // when it was last handed out (a counter)
  };

  // A pointer to the kept runner that keeps it busy while a copy lives. Under mu_.
  std::shared_ptr<CLIAgentRunner> hand_out(Kept& kept);

  const CLIManagerSettings settings_;
  mutable std::mutex mu_;
  std::map<std::string, Kept> active_sessions_;  // guarded by mu_
  uint64_t counter_ = 0;                         // guarded by mu_
};

// The process-wide runner cache.
CLIManager& cli_manager();

}  // namespace quorvanel
