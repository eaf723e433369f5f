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
// the project's run state.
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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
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

namespace quorvanel {

class AgentRunner;
class CliJob;
class CLIAPIError;
class FeatureLock;

// The slot types a force stop cancels, in order.
inline constexpr std::array<std::string_view, 7> FORCE_STOP_SLOT_TYPES = {
    "dev", "testing", "issue-fix", "dev-bug-fix", "chat-inline-issue", "chat-inline-feature", "chat-inline"};
inline constexpr const char* DEV_SLOT_BUSY_MESSAGE = "已有开发任务正在运行";

// Set by a start once its run state and task-box entry exist (or once it was refused). Made
// and awaited on the event loop; set from the loop.
class RunReadySignal {
 public:
  void set(bool started, std::string error = "");
  bool is_set() const { return set_.load(); }
  bool started() const { return started_.load(); }
  std::string error() const;
  // Waits at most `timeout`; answers is_set().
  http::Task<bool> wait(std::chrono::milliseconds timeout);

 private:
  std::atomic<bool> set_{false};
  std::atomic<bool> started_{false};
  mutable std::mutex mu_;
  std::string error_;
};

struct StartOutcome {
  bool started = false;
  std::string error;  // the refusal
};

// What a coding session is given and answers.
struct SessionContext {
  std::string project_id;
  std::filesystem::path project_dir;
  std::shared_ptr<ProjectState> state;
  std::function<void(const nlohmann::ordered_json& event)> on_event;
  std::function<bool()> should_stop;
  // Stores the runner of the agent run in the "dev" slot, so pause, resume and stop reach it.
  std::function<void(std::shared_ptr<AgentRunner>)> set_runner;
  std::optional<std::string> active_milestone_domain;
  std::optional<std::string> provider_id;
  std::vector<std::string> fallback_provider_ids;
  // The task list the session works on (one file name in `.kelvory`).
  std::string feature_file_name = "feature-list.json";
  // An agent of the parallel run: its id, the run's shared locks, its milestone domain (none:
  // the serial selection without an active milestone) and the passed domains; mode "parallel".
  std::string agent_id = "agent_0";
  std::shared_ptr<FeatureLock> lock_manager;
  std::optional<std::string> my_milestone_domain;
  std::set<std::string> passed_milestone_domains;
  std::string mode = "serial";
};
struct SessionResult {
  int64_t tokens_used = 0;
  double cost_usd = 0;
  nlohmann::ordered_json features_completed = nlohmann::ordered_json::array();  // the agent's claims
  std::string summary;
  // The last attempt's tool-call records of a task handed to verification (memory extraction).
  nlohmann::ordered_json tool_calls = nlohmann::ordered_json::array();
  nlohmann::ordered_json attempted_feature_id;  // null: nothing selected
  bool lock_conflict = false;
};
// Blocks: runs on a thread of its own (a session lasts hours; never a pool worker).
using CodingSession = std::function<SessionResult(const SessionContext&)>;
// The initializer: answers {success, tokens_used}; blocks on a thread of its own.
using InitializerRun = std::function<nlohmann::ordered_json(const SessionContext&, const std::string& user_prompt,
                                                            const std::string& mode)>;
// A replacement of the engine's post-coder pipeline (tests): answers the ids it accepted; on
// the event loop.
struct PipelineInput {
  std::string project_id;
  std::filesystem::path project_dir;
  std::shared_ptr<ProjectState> state;
  SessionResult session;
  std::filesystem::path feature_list;
  // The switches the run gives the pipeline.
  bool enable_fix_loop = true;
  bool enable_ai_eval = true;
  bool enable_cross_review = true;
  bool enable_milestone_check = true;
};
using PipelineReplacement = std::function<http::Task<PipelineOutcome>(PipelineInput)>;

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
  // The milestone work the pipeline asks for: a hook set in dev_milestone_hooks() (tests),
  // else the engine's own (milestone_check()) with the run's slot hold.
  http::Task<void> validate_milestone(const PipelineRunArgs& args, nlohmann::ordered_json milestone) override;
  http::Task<void> execute_fix_actions(const PipelineRunArgs& args, nlohmann::ordered_json fix_actions,
                                       nlohmann::ordered_json context) override;

  // Decides every task a coding session hands to verification (post_coder_pipeline.h).
  PostCoderPipeline pipeline;

  // ---- Run states (any thread) ----
  // Puts `state` in place of the project's earlier one.
  std::shared_ptr<ProjectState> register_project(std::shared_ptr<ProjectState> state);
  // The held state, or a fresh one registered (any thread but the event loop: it reads the
  // statistics).
  std::shared_ptr<ProjectState> ensure_project(const std::string& project_id, const std::filesystem::path& project_dir);
  std::shared_ptr<ProjectState> find_project(const std::string& project_id) const;
  void remove_project(const std::string& project_id);

  // ---- Runs (the event loop) ----
  // The serial run (see the file comment); returns once the run is in the "dev" slot or was
  // refused.
  http::Task<StartOutcome> start_project(std::string project_id, std::filesystem::path project_dir,
                                         std::string user_prompt, std::string mode = "create",
                                         std::shared_ptr<RunReadySignal> ready = nullptr);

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
  // completed run idle and emits `requirement_added`.
  http::Task<nlohmann::ordered_json> add_requirement(std::string project_id, std::filesystem::path project_dir,
                                                     std::string requirement,
                                                     nlohmann::ordered_json uploaded_files = nlohmann::ordered_json::array(),
                                                     AddRequirementOptions options = {});
  // ---- Control ----
  // Running or initializing -> paused (event `status`); the agent is interrupted when its
  // runner allows it, else the pause takes effect at the loop's next check. Any thread.
  void pause_project(const std::string& project_id);
  // Stops everything of the project (the event loop).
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

  // ---- The task-box entry of a run (the event loop) ----
  // (entry id or "", created); `project_name` empty: the project id.
  std::pair<std::string, bool> _ensure_dev_execution_task(const std::string& project_id,
                                                          const std::string& project_name);
  // Ends the entry by the final status; its last message is `message`, else the status's own.
  void _finalize_dev_execution_task(const std::string& entry_id, RunStatus final_status,
                                    const std::string& message = "");
  // The end of a run in the "dev" slot: its entry finalized with the run's status and end
  // message, unless a newer run of the project took its place meanwhile (that run owns the
  // shared entry now).
  void _finish_dev_run(const std::string& entry_id, const std::shared_ptr<ProjectState>& state);
  // True when another run state took the place of `state` as the project's registered one (a
  // restart or a new start replaced it); a project removed without a successor is not.
  bool _superseded(const std::shared_ptr<ProjectState>& state) const;

  // Resume loops: the start-up milestone pass of the serial and resume-coding runs. Checks each
  // triggered milestone at most once per pass; a milestone still triggered after its check
  // (blocked: its service did not launch, or its gate still fails after the repair) pauses the
  // run with a pause reason of type "milestone_blocked" and is never marked passed. Leaves as
  // soon as the status is paused or stopped. The event loop.
  // `job`: the run's hold on its slot (a repair's runner is bound through it).
  http::Task<void> _startup_milestone_pass(std::string project_id, std::filesystem::path project_dir,
                                           std::shared_ptr<ProjectState> state, CliJob job = {});
  friend class ResumeRuns;

 private:
  // Resume loops: what the serial, resume-coding and issue-fix runs share.
  // One coding session and its verification: the session on a thread of its own, its tokens,
  // the pipeline on `task_file`, the statistics and `session_end` (with its costs and totals
  // when `full_session_end`). Throws http::Cancelled once the run's slot was cancelled.
  struct RoundOptions {
    std::filesystem::path task_file;
    bool enable_ai_eval = true;
    bool enable_cross_review = true;
    bool enable_milestone_check = true;
    bool full_session_end = true;
  };
  struct SessionRound {
    SessionResult result;
    nlohmann::ordered_json accepted;  // the ids verification accepted
  };
  http::Task<SessionRound> _session_round(CliJob job, std::shared_ptr<ProjectState> state, SessionContext ctx,
                                          int64_t session, RoundOptions options);
  // The verification of one session's claims: the replacement pipeline when one was given,
  // else the engine's own with the run's slot (its scope and its hold) and provider.
  http::Task<PipelineOutcome> _verify_session(CliJob job, PipelineInput input, std::optional<std::string> provider_id);
  // The no-progress cap: pauses the run, its pause reason and `retry_exhausted`.
  http::Task<void> _pause_for_no_progress(std::shared_ptr<ProjectState> state, int64_t count, int64_t cap);
  // The coding part of the serial run (`resume`: of the resume-coding run) from "running" on:
  // the status, the replay buffer, the pause reason, the start-up milestone pass, the limits,
  // the iterations and the final status with its event.
  http::Task<void> _coding_loop(CliJob job, std::shared_ptr<ProjectState> state, SessionContext ctx,
                                int64_t first_session, bool resume);
  // The ends by exception of a run: the cancellation (its message, source "dev"), and a model
  // or provider error.
  void _end_cancelled(const std::shared_ptr<ProjectState>& state, const std::string& message);
  void _end_api_error(const std::shared_ptr<ProjectState>& state, const CLIAPIError& error);
  // Before the first coding session: the project's metadata made sure of (the architect agent
  // writes it when it is missing). false: the run has ended failed, with its reason (no
  // coding session can mend missing metadata).
  http::Task<bool> _ensure_run_meta(const CliJob& job, std::shared_ptr<ProjectState> state);
  // Any other error: stopped when the slot was cancelled meanwhile, else failed with `error`.
  void _end_error(const std::shared_ptr<ProjectState>& state, const CliJob& job, const std::string& error,
                  const std::string& cancel_message);
  // The start of a run in the "dev" slot: the fresh run state (and the project's folders when
  // `create_folders`) read first; once the slot is taken, the state registered, the task-box
  // entry moved to running with `entry_message`, the ready signal set and `run` started.
  using DevRun = std::function<http::Task<void>(CliJob job, std::shared_ptr<ProjectState> state, std::string entry_id)>;
  http::Task<StartOutcome> _start_dev_run(std::string project_id, std::filesystem::path project_dir,
                                          std::shared_ptr<RunReadySignal> ready, bool create_folders,
                                          std::string entry_message, DevRun run);

  // The consecutive-failure rule: (count, last failed task, pause).
  struct FailureCount {
    int64_t count = 0;
    nlohmann::ordered_json last_failed_id;
    bool pause = false;
  };
  http::Task<FailureCount> _check_consecutive_failure(const std::string& project_id, const SessionResult& result,
                                          const std::shared_ptr<ProjectState>& state, int64_t count,
                                          const nlohmann::ordered_json& last_failed_id, int64_t max_retries,
                                          const std::optional<nlohmann::ordered_json>& accepted_ids);

 protected:
  std::shared_ptr<ProjectState> _run_state_for(const std::string& project_id) const override;

 private:
  http::Task<void> run_serial(CliJob job, std::shared_ptr<ProjectState> state, std::string entry_id,
                              std::string user_prompt, std::string mode);
  SessionContext session_context(const CliJob& job, const std::shared_ptr<ProjectState>& state);

  // The parallel run (parallel_loop.cpp) and the initializer phase it shares with the serial
  // run: the initializer, its gate and contract checks, on a project without a feature list;
  // true: initialized, the run goes on; false: the events are out and the status is failed.
  // Cancellation and model errors pass to the caller. `harness_origin`: validation_start
  // carries origin "harness".
  friend class ParallelRun;
  http::Task<bool> _run_initializer_phase(const CliJob& job, std::shared_ptr<ProjectState> state,
                                          const SessionContext& ctx, std::string user_prompt, std::string mode,
                                          bool harness_origin);
  // run_coder on the feature list with the context's options: the coding session when
  // OrchestratorOptions.coding_session is empty. Blocks (a thread of its own).
  static SessionResult _default_coding_session(const SessionContext& ctx);

  void emit_type(const std::string& project_id, const std::string& type, nlohmann::ordered_json data);

  std::shared_ptr<StageGateApi> stage_gate_;
  std::shared_ptr<ContractRegistryApi> contract_registry_;
  std::shared_ptr<IndependentEvaluatorApi> independent_evaluator_;
  std::shared_ptr<ContainerMonitorApi> container_monitor_;
  InitializerRun initializer_;
  CodingSession coding_session_;
  PipelineReplacement pipeline_replacement_;
  CrossReview cross_review_;
  MilestoneCheck milestone_check_;
  ParallelRun parallel_run_;
  ResumeRuns resume_runs_;

  mutable std::mutex projects_mu_;
  std::map<std::string, std::shared_ptr<ProjectState>> projects_;
};

// What every run reads of the project's settings before its loop (blocking: file reads):
// the provider instance and fallbacks of the stage "coding", and the effective caps (the
// global settings as defaults).
struct CodingProviders {
  std::optional<std::string> provider;
  std::vector<std::string> fallbacks;
};
CodingProviders coding_providers(const std::filesystem::path& project_dir);
// What a coding run reads before its first session: the coding providers, and whether the
// project's feature list exists yet.
struct RunStartSettings {
  CodingProviders coding;
  bool initialized = false;
};
RunStartSettings read_run_start_settings(const std::filesystem::path& project_dir);
struct RunLimits {
  int64_t max_sessions = 0;
  int64_t max_retries = 0;
};
RunLimits run_limits(const std::filesystem::path& project_dir);

// How a run ends once no active task is left to code (`progress` as project_progress gives
// it): failed when tasks failed and none passed, else completed; and the end message naming
// the passed and failed counts.
RunStatus finished_run_status(const nlohmann::ordered_json& progress);
std::string finished_run_message(const nlohmann::ordered_json& progress);
// The end message of a run that failed on `error`.
std::string failed_run_message(const std::string& error);
inline constexpr const char* RUN_META_MISSING_MESSAGE = "项目架构初始化失败：无法生成或加载 project-meta.json，未开始编码";

// The process-wide development engine.
Orchestrator& orchestrator();

}  // namespace quorvanel
