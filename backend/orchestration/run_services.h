// backend/orchestration/run_services.h: what the runs of the development engine are built
// with instead of reaching back into the engine.
//
// The engine (Orchestrator) holds the run states of its projects (RunStateRegistry) and one
// RunServices, built with its event bus, its verifiers (PipelineHost, the output contracts),
// that registry and its post-coder pipeline. Its runs (SerialRun, ParallelRun, ResumeRuns) are
// made with the services and use nothing else of the engine: the "dev" slot start and end with
// the run's task-box entry, a session's context, the coding session, the initializer phase,
// one session with its verification, the no-progress and consecutive-failure rules, and the
// ends of a run by exception.
//
//   auto run = [](CliJob job, std::shared_ptr<ProjectState> state, std::string entry) { ... };
//   co_return co_await services._start_dev_run(id, dir, ready, true, "初始化中...", run);
//
// A part holds references; the engine outlives every part it holds. Threads: see each
// operation; the registry has its own lock.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/http/task.h"
#include "backend/orchestration/project_state.h"
#include "backend/orchestration/run_session.h"

namespace quorvanel {

class CliJob;
class CLIAPIError;
class ContractRegistryApi;
class EventBus;
class PipelineHost;
class PostCoderPipeline;

// The run state of every project started, resumed or given a requirement since the backend
// started. Any thread.
class RunStateRegistry {
 public:
  // Puts `state` in place of the project's earlier one.
  std::shared_ptr<ProjectState> register_project(std::shared_ptr<ProjectState> state);
  // The held state, or a fresh one registered (any thread but the event loop: it reads the
  // statistics).
  std::shared_ptr<ProjectState> ensure_project(const std::string& project_id, const std::filesystem::path& project_dir);
  std::shared_ptr<ProjectState> find_project(const std::string& project_id) const;
  void remove_project(const std::string& project_id);
  // True when another run state took the place of `state` as the project's registered one (a
  // restart or a new start replaced it); a project removed without a successor is not.
  bool superseded(const std::shared_ptr<ProjectState>& state) const;
  // find_project as a lookup for the engine's parts.
  RunStateLookup lookup() const {
    return [this](const std::string& project_id) { return find_project(project_id); };
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ProjectState>> projects_;
};

// The parts of a run the engine was handed (OrchestratorOptions): an empty initializer is the
// initializer agent (run_initializer), an empty coding session run_coder, an empty pipeline
// replacement the engine's own pipeline.
struct RunParts {
  InitializerRun initializer;
  CodingSession coding_session;
  PipelineReplacement pipeline;
};

class RunServices {
 public:
  RunServices(EventBus& bus, PipelineHost& host, ContractRegistryApi& contracts, RunStateRegistry& states,
              PostCoderPipeline& pipeline, RunParts parts);
  RunServices(const RunServices&) = delete;
  RunServices& operator=(const RunServices&) = delete;

  EventBus& bus() const { return bus_; }
  PipelineHost& host() const { return host_; }
  RunStateRegistry& states() const { return states_; }
  // {type, data} through the event bus.
  void emit_type(const std::string& project_id, const std::string& type, nlohmann::ordered_json data) const;

  // ---- The "dev" slot and the run's task-box entry (the event loop) ----
  // The start of a run in the "dev" slot: the fresh run state (and the project's folders when
  // `create_folders`) read first; once the slot is taken, the state registered, the task-box
  // entry moved to running with `entry_message`, the ready signal set and `run` started.
  using DevRun = std::function<http::Task<void>(CliJob job, std::shared_ptr<ProjectState> state, std::string entry_id)>;
  http::Task<StartOutcome> _start_dev_run(std::string project_id, std::filesystem::path project_dir,
                                          std::shared_ptr<RunReadySignal> ready, bool create_folders,
                                          std::string entry_message, DevRun run);
  // (entry id or "", created); `project_name` empty: the project id.
  std::pair<std::string, bool> _ensure_dev_execution_task(const std::string& project_id,
                                                          const std::string& project_name);
  // Ends the entry by the final status; its last message is `message`, else the status's own.
  // A completed run whose end needs attention (`needs_attention`) ends it needs_attention. Only
  // a pause's end may be taken up again by a resume (TaskCompletion::resumable).
  void _finalize_dev_execution_task(const std::string& entry_id, RunStatus final_status,
                                    const std::string& message = "", bool needs_attention = false);
  // The end of a run in the "dev" slot: its entry finalized with the run's status and end
  // message, unless a newer run of the project took its place meanwhile (that run owns the
  // shared entry now).
  void _finish_dev_run(const std::string& entry_id, const std::shared_ptr<ProjectState>& state);

  // ---- A session (the event loop, but run_coding_session) ----
  // The run's callbacks: its events through the bus, its stop check (the state's stop or the
  // slot's cancellation) and its runner bound in the slot.
  SessionContext session_context(const CliJob& job, const std::shared_ptr<ProjectState>& state) const;
  // The coding session the engine was given, else run_coder on the context's task list.
  // Blocks (a thread of its own).
  SessionResult run_coding_session(const SessionContext& ctx) const;
  // The initializer, its gate and contract checks, on a project without a feature list; true:
  // initialized, the run goes on; false: the events are out and the status is failed.
  // Cancellation and model errors pass to the caller. `harness_origin`: validation_start
  // carries origin "harness".
  http::Task<bool> _run_initializer_phase(const CliJob& job, std::shared_ptr<ProjectState> state,
                                          const SessionContext& ctx, std::string user_prompt, std::string mode,
                                          bool harness_origin);
  // Before the first coding session: the project's metadata made sure of (the architect agent
  // writes it when it is missing). false: the run has ended failed, with its reason (no
  // coding session can mend missing metadata).
  http::Task<bool> _ensure_run_meta(const CliJob& job, std::shared_ptr<ProjectState> state);
  // The verification of one session's claims: the replacement pipeline when one was given,
  // else the engine's own with the run's slot (its scope and its hold) and provider.
  http::Task<PipelineOutcome> _verify_session(CliJob job, PipelineInput input, std::optional<std::string> provider_id);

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

  // ---- The rules that pause a run (the event loop) ----
  // The no-progress cap: pauses the run, its pause reason and `retry_exhausted`.
  http::Task<void> _pause_for_no_progress(std::shared_ptr<ProjectState> state, int64_t count, int64_t cap);
  // The consecutive-failure rule: (count, last failed task, pause).
  struct FailureCount {
    int64_t count = 0;
    nlohmann::ordered_json last_failed_id;
    bool pause = false;
  };
  http::Task<FailureCount> _check_consecutive_failure(const std::string& project_id, const SessionResult& result,
                                                      const std::shared_ptr<ProjectState>& state, int64_t count,
                                                      const nlohmann::ordered_json& last_failed_id,
                                                      int64_t max_retries,
                                                      const std::optional<nlohmann::ordered_json>& accepted_ids);

  // ---- The ends by exception of a run ----
  // The cancellation (its message, source "dev"), and a model or provider error.
  void _end_cancelled(const std::shared_ptr<ProjectState>& state, const std::string& message);
  void _end_api_error(const std::shared_ptr<ProjectState>& state, const CLIAPIError& error);
  // Any other error: stopped when the slot was cancelled meanwhile, else failed with `error`.
  void _end_error(const std::shared_ptr<ProjectState>& state, const CliJob& job, const std::string& error,
                  const std::string& cancel_message);

 private:
  EventBus& bus_;
  PipelineHost& host_;
  ContractRegistryApi& contracts_;
  RunStateRegistry& states_;
  PostCoderPipeline& pipeline_;
  RunParts parts_;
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
// it, the state's failed milestones, and the tasks left blocked behind failed ones). The
// passed tasks are those accepted after their checks ran; the tasks accepted without any
// check are counted apart. Failed when tasks failed and none passed, else completed; the end
// message names the passed and failed counts, the blocked tasks, the unchecked ones and the
// milestones whose acceptance failed (only a run with none of these ends "所有任务已完成").
// An end with a failed, blocked or unchecked task or a failed milestone needs the user's
// attention: its task-box entry says so instead of success (the run stays completed); only an
// end where every task passed its checks is a success.
struct FinishedRunEnd {
  RunStatus status = RunStatus::completed;
  std::string message;
  bool needs_attention = false;
};
FinishedRunEnd finished_run_end(const nlohmann::ordered_json& progress,
                                const std::vector<std::string>& failed_milestones = {}, int64_t blocked = 0);
// Sets the state's status and end by finished_run_end (its own failed milestones).
void end_run_finished(ProjectState& state, const nlohmann::ordered_json& progress, int64_t blocked = 0);
// Every unfinished task waits on a failed one (`progress` as project_progress gives it): a
// session that found no task to take has done what the run can.
bool waiting_on_failed_only(const nlohmann::ordered_json& progress);
// Tries the stores every run writes (the task locks' folder lock, the statistics, the feature,
// issue and bug task lists and their lock files) before a run is reported started: throws a
// ConflictError with the store's own refusal (a lock file or statistics file that is a link, a
// folder or file leading out of the project). Any thread but the event loop.
void check_run_stores(const std::filesystem::path& project_dir);
// The end message of a run that failed on `error`.
std::string failed_run_message(const std::string& error);
inline constexpr const char* RUN_META_MISSING_MESSAGE = "项目架构初始化失败：无法生成或加载 project-meta.json，未开始编码";

// {type "status", data: the status's name}.
nlohmann::ordered_json run_status_event(RunStatus status);

}  // namespace quorvanel
