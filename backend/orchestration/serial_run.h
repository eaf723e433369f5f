// backend/orchestration/serial_run.h: the serial development run, `start_project`, and its
// coding loop, which the resume-coding run (ResumeRuns) shares.
//
// A part of Orchestrator (SerialRun), built with the engine's run services. The run claims the
// project's "dev" slot, runs the initializer phase on a project without a feature list, makes
// sure of the project's metadata and then codes one task per session until no active task is
// left, a cap pauses it or it is stopped. At its start, tasks an earlier run left awaiting
// verification go back to pending_retry.
//
//   auto outcome = co_await serial.start_project(id, dir, prompt, "create", ready);
//   co_await serial._coding_loop(job, state, ctx, 1, true);   // the resume-coding run's loop
//
// Threads: the event loop; the coding sessions run on threads of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "backend/orchestration/run_session.h"

namespace quorvanel {

class CliJob;
class RunServices;

class SerialRun {
 public:
  explicit SerialRun(RunServices& services) : services_(services) {}
  SerialRun(const SerialRun&) = delete;
  SerialRun& operator=(const SerialRun&) = delete;

  // The serial run (see the file comment); returns once the run is in the "dev" slot or was
  // refused.
  http::Task<StartOutcome> start_project(std::string project_id, std::filesystem::path project_dir,
                                         std::string user_prompt, std::string mode = "create",
                                         std::shared_ptr<RunReadySignal> ready = nullptr);

  // The coding part of the serial run (`resume`: of the resume-coding run) from "running" on:
  // the status, the replay buffer, the pause reason, the start-up milestone pass, the limits,
  // the iterations and the final status with its event.
  http::Task<void> _coding_loop(CliJob job, std::shared_ptr<ProjectState> state, SessionContext ctx,
                                int64_t first_session, bool resume);

  // The start-up milestone pass of the serial and resume-coding runs. Checks each triggered
  // milestone at most once per pass; a milestone still triggered after its check (blocked: its
  // service did not launch, or its gate still fails after the repair) pauses the run with a
  // pause reason of type "milestone_blocked" and is never marked passed. Leaves as soon as the
  // status is paused or stopped. `job`: the run's hold on its slot (a repair's runner is bound
  // through it).
  http::Task<void> _startup_milestone_pass(std::string project_id, std::filesystem::path project_dir,
                                           std::shared_ptr<ProjectState> state, CliJob job);

 private:
  // The run in the "dev" slot, to its final clean-up.
  http::Task<void> run_serial(CliJob job, std::shared_ptr<ProjectState> state, std::string entry_id,
                              std::string user_prompt, std::string mode);

  RunServices& services_;
};

}  // namespace quorvanel
