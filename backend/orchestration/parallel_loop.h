// backend/orchestration/parallel_loop.h: the parallel development run, `start_project_parallel`.
//
// A part of Orchestrator (ParallelRun), built with its run services. The run develops a
// project with several coding agents at once: each batch starts `max_parallel` coding
// sessions side by side ("agent_0", "agent_1", ...), each on a thread of its own, the agents
// bound to the available milestones of the project where there are enough of them (the run
// state's milestone_agent_map, filled once at the start). The tasks the agents of a batch
// claim are verified together by one pipeline call, and the batch counts as one session. One
// FeatureLock of the project, shared by the agents, keeps two agents off one task; every
// write of the task list goes through its one lock.
//
//   auto outcome = co_await orchestrator().start_project_parallel(id, dir, prompt, "create", 3);
//   if (!outcome.started) return refuse(outcome.error);
//
// Every live runner of the run is held by the project's "dev" slot (CLITaskManager::add_runner),
// so pause, resume in place and force stop reach every agent. The run pauses on the
// no-progress cap, on the batch cap (the per-task retry cap, counted in batches without an
// accepted task) and on the failure fuse (three unaccepted batches with claims in 300 s).
//
// Threads: the coroutines run on the event loop; the coding sessions on threads of their own.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/http/task.h"

namespace quorvanel {

class CliJob;
class FeatureLock;
class ProjectState;
class RunServices;
struct ParallelBatchTally;
struct ParallelRunSetup;
struct RunLimits;
struct SessionResult;
struct StartOutcome;

inline constexpr int PARALLEL_DEFAULT_MAX_PARALLEL = 3;
// The most agents one batch starts (a larger request is cut to it).
inline constexpr int PARALLEL_MAX_AGENTS = 8;
inline constexpr const char* PARALLEL_CANCELLED_MESSAGE = "并行开发任务执行被取消";

// The agent id of the index: "agent_" and the index.
std::string parallel_agent_id(int index);

// The milestone-agent map: the `domain` of the i-th of the first `max_parallel` milestones of
// `available` (in their order) becomes the domain of agent i; agents beyond them, and the
// agent of a milestone without a text domain, get none.
std::map<std::string, std::string> assign_milestone_agents(const std::vector<nlohmann::ordered_json>& available,
                                                           int max_parallel);

// Built with the engine's run services (run_services.h: the "dev" slot start, the run state,
// the initializer phase, the coding session, the session verification and the run's ends).
class ParallelRun {
 public:
  explicit ParallelRun(RunServices& services) : services_(services) {}
  ParallelRun(const ParallelRun&) = delete;
  ParallelRun& operator=(const ParallelRun&) = delete;

  // The parallel run (see the file comment); returns once the run is in the "dev" slot or
  // was refused. The event loop.
  http::Task<StartOutcome> start_project_parallel(std::string project_id, std::filesystem::path project_dir,
                                                  std::string user_prompt, std::string mode = "create",
                                                  int max_parallel = PARALLEL_DEFAULT_MAX_PARALLEL);

  // One agent's coding session on a thread of its own; never raises (a model error and any
  // other error of the session answer the failure result, after their events). The event loop.
  http::Task<SessionResult> _run_parallel_agent(CliJob job, std::string project_id, std::filesystem::path project_dir,
                                                std::string agent_id, std::shared_ptr<FeatureLock> lock_manager,
                                                std::shared_ptr<ProjectState> state,
                                                std::optional<std::string> provider_id,
                                                std::vector<std::string> fallback_provider_ids);

 private:
  // The run in the "dev" slot, to its final clean-up.
  http::Task<void> run_parallel(CliJob job, std::shared_ptr<ProjectState> state, std::string entry_id,
                                std::string user_prompt, std::string mode, int max_parallel);
  // The steps of run_parallel: what it sets up before the first batch, and one batch with
  // its verification.
  http::Task<ParallelRunSetup> prepare_parallel_run(CliJob job, std::shared_ptr<ProjectState> state,
                                                    std::string user_prompt, std::string mode, int max_parallel);
  http::Task<ParallelBatchTally> run_verified_batch(CliJob job, std::shared_ptr<ProjectState> state,
                                                    const ParallelRunSetup& setup, int64_t session, int max_parallel);
  // The no-progress cap: paused, its pause reason and `retry_exhausted`.
  http::Task<void> pause_for_parallel_no_progress(std::shared_ptr<ProjectState> state, int64_t count, int64_t cap);
  // After a batch that did something: the no-progress count, then the failure fuse (three
  // batches with claims and nothing accepted in 300 s) and the batch cap, each pausing the run
  // with its events.
  enum class BatchCheck { go_on, fused, paused };
  BatchCheck check_batch(const std::shared_ptr<ProjectState>& state, const ParallelBatchTally& batch,
                         int64_t& no_progress, const RunLimits& limits);
  // Starts the batch's agents side by side and answers their results in agent order, once
  // every one has ended.
  http::Task<std::vector<SessionResult>> run_batch(CliJob job, std::shared_ptr<ProjectState> state,
                                                   std::shared_ptr<FeatureLock> lock_manager, int max_parallel,
                                                   std::optional<std::string> provider_id,
                                                   std::vector<std::string> fallback_provider_ids);

  RunServices& services_;
};

}  // namespace quorvanel
