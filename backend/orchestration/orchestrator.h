// backend/orchestration/orchestrator.h: the development engine, `orchestrator()`.
//
// One process-wide Orchestrator holds the run state (ProjectState) of every project started,
// resumed or given a requirement since the backend started, starts the serial development
// run, answers pause, stop and resume, reports a project's state and recent log, releases a
// run waiting for a milestone review, and is the one place every step of a run is emitted
// through (EventBus::_emit).
//
//   auto outcome = co_await orchestrator().start_project(id, dir, prompt, "create", ready);
//   if (!outcome.started) return refuse(outcome.error);     // the live run is untouched
//   orchestrator().pause_project(id);                       // the agent finishes its turn
//   orchestrator().resume_in_place(id);                     // ... and goes on
//   co_await orchestrator().force_stop(id);                 // nothing of it survives
//
// A start claims the project's "dev" slot first; only the start that got it registers its
// fresh run state, its task-box entry and sets the ready signal. A refused start changes
// nothing and answers the refusal.
//
// The cross-model review of accepted tasks and milestones (CrossReview, cross_review.h) and the
// milestone check (MilestoneCheck, milestone_check.h) are parts of the engine, built with its
// event bus, verifiers, run-state lookup and pipeline; the review counts its fixes' tokens in
// the project's run state. The runs are parts too: the serial run (SerialRun, serial_run.h),
// the parallel run (ParallelRun, parallel_loop.h) and the resume runs (ResumeRuns,
// resume_loops.h), each built with the engine's run services (RunServices, run_services.h)
// and nothing else of it.
//
// The run's parts are handed in when the engine is made (OrchestratorOptions): the stage
// gate, the output contracts, the evaluator and the container monitor (engine_parts.h), the
// initializer, the coding session and the post-coder pipeline. A part left out is the real
// one: the stage gate (StageGatePart), the contract registry, the independent evaluator, the
// process-wide container monitor, the initializer agent and run_coder (coding_session.h) on
// the feature list. The post-coder pipeline is the engine's own (`pipeline`);
// OrchestratorOptions.pipeline replaces it for tests. At the start of a serial run, tasks an
// earlier run left awaiting verification go back to pending_retry.
//
// Threads: see each operation. The run states are held by shared_ptr (workers keep theirs
// after a run was cancelled); the registry has its own lock.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/http/task.h"
#include "backend/orchestration/conversion/conversion_inputs.h"
#include "backend/orchestration/cross_review.h"
#include "backend/orchestration/engine_parts.h"
#include "backend/orchestration/event_bus.h"
#include "backend/orchestration/milestone_check.h"
#include "backend/orchestration/parallel_loop.h"
#include "backend/orchestration/post_coder_pipeline.h"
#include "backend/orchestration/project_state.h"
#include "backend/orchestration/resume_loops.h"
#include "backend/orchestration/run_services.h"
#include "backend/orchestration/run_session.h"
#include "backend/orchestration/serial_run.h"

namespace quorvanel {

// The slot types a force stop cancels, in order.
inline constexpr std::array<std::string_view, 7> FORCE_STOP_SLOT_TYPES = {
    "dev", "testing", "issue-fix", "dev-bug-fix", "chat-inline-issue", "chat-inline-feature", "chat-inline"};
// The answer of a requirement addition that a stop (the project's or the caller's) ended.
inline constexpr const char* REQUIREMENT_CANCELLED_MESSAGE = "需求分析已取消";

// The requirement additions in progress, by project, each with the stop flag its agents'
// stop check reads (the architect's, the initializer's, the converter's). Any thread.
class RequirementAdditions {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  // A fresh flag listed for the project until end() takes it off.
  Flag begin(const std::string& project_id);
  void end(const std::string& project_id, const Flag& flag);
  // Sets the flag of every addition of the project; how many there were.
  size_t stop_all(const std::string& project_id);

 private:
  mutable std::mutex mu_;
  std::multimap<std::string, Flag> flags_;
};

// What add_requirement takes besides the requirement.
struct AddRequirementOptions {
  // The product-to-development conversion calls it from inside its own job.
  bool skip_product_gen_check = false;
  std::function<bool()> should_stop;                                   // may be empty
  std::function<void(const nlohmann::ordered_json& event)> on_event;  // may be empty
  // The converters' tuning (tests).
  ConversionCallTuning tuning;
};

struct OrchestratorOptions {
  EventBusOptions bus;
  std::shared_ptr<StageGateApi> stage_gate;
  std::shared_ptr<ContractRegistryApi> contract_registry;
  std::shared_ptr<IndependentEvaluatorApi> independent_evaluator;
  std::shared_ptr<ContainerMonitorApi> container_monitor;
  InitializerRun initializer;
  CodingSession coding_session;
  // Replaces the engine's own pipeline when set.
  PipelineReplacement pipeline;
};

class Orchestrator : public EventBus, public PipelineHost {
 public:
  explicit Orchestrator(OrchestratorOptions options = {});
  ~Orchestrator() override;

  EventBus& event_bus() override { return *this; }
  CrossReview& cross_review() override { return cross_review_; }
  StageGateApi& stage_gate() const override { return *stage_gate_; }
  ContractRegistryApi& contract_registry() const { return *contract_registry_; }
  IndependentEvaluatorApi& independent_evaluator() const override { return *independent_evaluator_; }
  ContainerMonitorApi& container_monitor() const override { return *container_monitor_; }
  // The milestone check and the fix actions of evaluations.
  MilestoneCheck& milestone_check() { return milestone_check_; }
  // The milestone work the pipeline and the start-up milestone pass ask for: a hook set in
  // dev_milestone_hooks() (tests), else the engine's own (milestone_check()) with the run's
  // slot hold.
  http::Task<void> validate_milestone(const PipelineRunArgs& args, nlohmann::ordered_json milestone) override;
  http::Task<void> execute_fix_actions(const PipelineRunArgs& args, nlohmann::ordered_json fix_actions,
                                       nlohmann::ordered_json context) override;

  // Decides every task a coding session hands to verification (post_coder_pipeline.h).
  PostCoderPipeline pipeline;

  // ---- Run states (any thread; RunStateRegistry, run_services.h) ----
  // Puts `state` in place of the project's earlier one.
  std::shared_ptr<ProjectState> register_project(std::shared_ptr<ProjectState> state) {
    return run_states_.register_project(std::move(state));
  }
  // The held state, or a fresh one registered (any thread but the event loop: it reads the
  // statistics).
  std::shared_ptr<ProjectState> ensure_project(const std::string& project_id,
                                               const std::filesystem::path& project_dir) {
    return run_states_.ensure_project(project_id, project_dir);
  }
  std::shared_ptr<ProjectState> find_project(const std::string& project_id) const {
    return run_states_.find_project(project_id);
  }
  void remove_project(const std::string& project_id) { run_states_.remove_project(project_id); }

  // ---- Runs (the event loop) ----
  // The serial run (SerialRun, serial_run.h); returns once the run is in the "dev" slot or
  // was refused.
  http::Task<StartOutcome> start_project(std::string project_id, std::filesystem::path project_dir,
                                         std::string user_prompt, std::string mode = "create",
                                         std::shared_ptr<RunReadySignal> ready = nullptr) {
    return serial_run_.start_project(std::move(project_id), std::move(project_dir), std::move(user_prompt),
                                     std::move(mode), std::move(ready));
  }
  // The parallel run (ParallelRun, parallel_loop.h).
  http::Task<StartOutcome> start_project_parallel(std::string project_id, std::filesystem::path project_dir,
                                                  std::string user_prompt, std::string mode = "create",
                                                  int max_parallel = PARALLEL_DEFAULT_MAX_PARALLEL) {
    return parallel_run_.start_project_parallel(std::move(project_id), std::move(project_dir), std::move(user_prompt),
                                                std::move(mode), max_parallel);
  }
  // The runs on a project that has its task lists (ResumeRuns, resume_loops.h).
  http::Task<StartOutcome> resume_coding(std::string project_id, std::filesystem::path project_dir,
                                         std::shared_ptr<RunReadySignal> ready = nullptr) {
    return resume_runs_.resume_coding(std::move(project_id), std::move(project_dir), std::move(ready));
  }
  http::Task<void> resume_bug_fix(std::string project_id, std::filesystem::path project_dir) {
    return resume_runs_.resume_bug_fix(std::move(project_id), std::move(project_dir));
  }

  // ---- Requirements (the event loop; add_requirement.cpp) ----
  // Turns a requirement (and uploaded files {filename, path, size, content_type}) into new
  // tasks of the feature list: the project meta and ports made sure of, the initializer run
  // when the project has no list, then the append converter of the product_gen provider
  // (append_dev_requirements_v4 for a Claude model, else _v3), its events emitted through the
  // engine and handed to the caller. Answers the converter's result or {success false,
  // error[, detail, hint]}; never raises for those failures. A stop of the project or the
  // caller's should_stop ends it with "需求分析已取消" and status idle; a success turns a
  // completed run idle and emits `requirement_added`. While it works it is listed
  // (stop_requirement_additions and force_stop end its agents, whatever the run's status).
  http::Task<nlohmann::ordered_json> add_requirement(std::string project_id, std::filesystem::path project_dir,
                                                     std::string requirement,
                                                     nlohmann::ordered_json uploaded_files = nlohmann::ordered_json::array(),
                                                     AddRequirementOptions options = {});
  // Ends every requirement addition of the project (its agents stop at their next check);
  // how many there were. force_stop does it too. Any thread.
  size_t stop_requirement_additions(const std::string& project_id) { return requirement_additions_.stop_all(project_id); }

  // ---- Control ----
  // Running or initializing -> paused (event `status`); the agent is interrupted when its
  // runner allows it, else the pause takes effect at the loop's next check. Any thread.
  void pause_project(const std::string& project_id);
  // Stops everything of the project (the event loop): its runs, its slots and its requirement
  // additions (also without a registered run state).
  http::Task<void> force_stop(std::string project_id, std::string reason = "manual");
  // Paused with a live agent process -> running, and the agent resumes. The event loop.
  bool resume_in_place(const std::string& project_id);
  // Paused while the run still holds the project's "dev" slot (its agent has ended, its
  // verification goes on) -> running: the run goes on from where it is. The event loop.
  bool resume_held_run(const std::string& project_id);
  // Sets the milestone resume signal. Any thread.
  void resume_after_milestone(const std::string& project_id);

  // ---- Queries ----
  // {project_id, status, current_session, total_sessions, total_tokens, progress...} or
  // nullopt (any thread but the event loop: the progress reads the task lists).
  std::optional<nlohmann::ordered_json> get_project_state(const std::string& project_id) const;
  // The status alone, without file access (any thread).
  std::optional<std::string> get_project_status(const std::string& project_id) const;
  // The last lines of agent.log, parsed (any thread but the event loop).
  std::vector<nlohmann::ordered_json> get_recent_logs(const std::string& project_id, size_t lines = 500) const;

  // ---- The task-box entry of a run (the event loop; RunServices, run_services.h) ----
  // (entry id or "", created); `project_name` empty: the project id.
  std::pair<std::string, bool> _ensure_dev_execution_task(const std::string& project_id,
                                                          const std::string& project_name) {
    return run_services_._ensure_dev_execution_task(project_id, project_name);
  }
  // Ends the entry by the final status; its last message is `message`, else the status's own.
  void _finalize_dev_execution_task(const std::string& entry_id, RunStatus final_status,
                                    const std::string& message = "") {
    run_services_._finalize_dev_execution_task(entry_id, final_status, message);
  }

 protected:
  std::shared_ptr<ProjectState> _run_state_for(const std::string& project_id) const override;

 private:
  std::shared_ptr<StageGateApi> stage_gate_;
  std::shared_ptr<ContractRegistryApi> contract_registry_;
  std::shared_ptr<IndependentEvaluatorApi> independent_evaluator_;
  std::shared_ptr<ContainerMonitorApi> container_monitor_;
  RunStateRegistry run_states_;
  RunServices run_services_;
  CrossReview cross_review_;
  MilestoneCheck milestone_check_;
  SerialRun serial_run_;
  ParallelRun parallel_run_;
  ResumeRuns resume_runs_;
  RequirementAdditions requirement_additions_;
};

// The process-wide development engine.
Orchestrator& orchestrator();

}  // namespace quorvanel
