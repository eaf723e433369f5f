/*
 * Wires the development engine together and answers pause, stop, resume and state queries. The
 * constructor puts a default in place of an unset stage gate, contract registry, evaluator or
 * monitor, builds the run services, and hands those to the serial, parallel and resume runs.
 * Control works through two shared places: the project's ProjectState, which holds the status, and
 * the CLI task manager, whose slots hold the live runners. Pause, force stop and in-place resume
 * write the status first and reach the runners afterwards, so an interrupted or woken agent finds
 * the new status. For an unknown project, queries answer empty and control emits nothing.
 */
#include "backend/orchestration/orchestrator.h"

#include <utility>

#include "backend/agents/agent_runner.h"
#include "backend/agents/cli_runner.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/stores/agent_log_writer.h"
#include "backend/orchestration/dev_hooks.h"
#include "backend/orchestration/feature_lock.h"
#include "backend/orchestration/verification/command_checks.h"
#include "backend/orchestration/verification/container_monitor.h"
#include "backend/orchestration/verification/contracts.h"
#include "backend/orchestration/verification/evaluator.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

const NamedLogger orchestrator_log{"orchestrator"};

}  // namespace

// ---- Orchestrator ----

Orchestrator::Orchestrator(OrchestratorOptions options)
    : EventBus(std::move(options.bus)),
      pipeline(*this),
      stage_gate_(options.stage_gate ? options.stage_gate : std::make_shared<StageGatePart>()),
      contract_registry_(options.contract_registry ? options.contract_registry : std::make_shared<ContractRegistry>()),
      independent_evaluator_(options.independent_evaluator
                                 ? options.independent_evaluator
                                 : std::shared_ptr<IndependentEvaluatorApi>(
                                       make_engine_evaluator(std::make_shared<IndependentEvaluator>()))),
      // The process-wide monitor, which outlives every engine.
      container_monitor_(options.container_monitor
                             ? options.container_monitor
                             : std::shared_ptr<ContainerMonitorApi>(&container_health_monitor(), [](ContainerMonitorApi*) {})),
      run_services_(*this, *this, *contract_registry_, run_states_, pipeline,
                    RunParts{std::move(options.initializer), std::move(options.coding_session), std::move(options.pipeline)}),
      cross_review_(*this, run_states_.lookup()),
      milestone_check_(*this, run_states_.lookup(), pipeline),
      serial_run_(run_services_),
      parallel_run_(run_services_),
      resume_runs_(run_services_, serial_run_) {}

Orchestrator::~Orchestrator() = default;

std::shared_ptr<ProjectState> Orchestrator::_run_state_for(const std::string& project_id) const {
  return find_project(project_id);
}

http::Task<void> Orchestrator::validate_milestone(const PipelineRunArgs& args, ordered_json milestone) {
  // The hooks are copied into a local of the if statement, so the callable stays alive while its
  // task is awaited. Only the engine's own check receives args.job. Since args is a reference, the
  // caller must keep it alive until this task ends.
  if (DevMilestoneHooks hooks = dev_milestone_hooks(); hooks.validate_milestone) {
    co_await hooks.validate_milestone(args.project_id, args.project_dir, std::move(milestone));
    co_return;
  }
  co_await milestone_check_._validate_milestone(args.project_id, args.project_dir, std::move(milestone), args.job);
}

http::Task<void> Orchestrator::execute_fix_actions(const PipelineRunArgs& args, ordered_json fix_actions,
                                                   ordered_json context) {
  // Chosen separately from validate_milestone: when only that hook is set, fix actions still go to
  // the engine's own milestone check.
  if (DevMilestoneHooks hooks = dev_milestone_hooks(); hooks.execute_fix_actions) {
    co_await hooks.execute_fix_actions(args.project_id, args.project_dir, std::move(fix_actions), std::move(context));
    co_return;
  }
  co_await milestone_check_._execute_fix_actions(args.project_id, args.project_dir, std::move(fix_actions),
                                                 std::move(context), args.job);
}

// ---- Control ----

void Orchestrator::pause_project(const std::string& project_id) {
  std::shared_ptr<ProjectState> state = find_project(project_id);
  if (!state) return;
  RunStatus status = state->run_status();
  // A run that is already paused, stopped or finished keeps its status and emits nothing. Without
  // this test a late pause could turn a stopped run into a paused one, which the resume methods
  // would accept.
  if (status != RunStatus::running && status != RunStatus::initializing) return;
  // Written before any runner is interrupted, so a run whose agent ends because of the interrupt
  // reads paused, not running.
  state->set_status(RunStatus::paused);
  _emit(project_id, run_status_event(RunStatus::paused));
  // Every live runner of the run (the agents of a parallel run, each one).
  bool interrupted = false;
  for (const auto& runner : cli_task_manager().get_task_info(project_id, "dev").live_runners()) {
    auto cli = std::dynamic_pointer_cast<CLIAgentRunner>(runner);
    // One success is enough to skip the warning: with three agents of which only one is alive and
    // takes the interrupt, interrupted is true. Runners of another type and dead processes are
    // passed over.
    if (cli && cli->is_process_alive() && cli->_interrupt_for_pause()) interrupted = true;
  }
  if (!interrupted) orchestrator_log()->warn("pause_project: runner interrupt unavailable, 等待协作式暂停");
}

http::Task<void> Orchestrator::force_stop(std::string project_id, std::string reason) {
  // A requirement addition works outside the run and its slots: its agents end on its flag.
  if (size_t additions = requirement_additions_.stop_all(project_id))
    orchestrator_log()->info("force_stop: {} requirement addition(s) of {} stopped", additions, project_id);
  std::shared_ptr<ProjectState> state = find_project(project_id);
  if (!state) co_return;
  // Taken before anything is ended, because the run can move on during the awaits below, and the
  // force_stop event near the end must name the task that was current at the stop.
  ordered_json feature_id = state->current_feature_id();
  // Must precede the wake-up below: an agent woken first could still read paused or running and
  // carry on.
  state->set_status(RunStatus::stopped);
  // The project's running build, lint and test commands end too (within the slots' cancel
  // wait), so the run leaves its verification instead of outliving the stop.
  if (!state->project_dir().empty()) end_verification_commands(state->project_dir());
  CliTaskSlot slot = cli_task_manager().get_task_info(project_id, "dev");
  // The wake-up is no resume here. It frees agents that wait in a pause, so they can end instead
  // of sitting on their event while the slot is cancelled.
  for (const auto& runner : slot.live_runners())
    if (auto cli = std::dynamic_pointer_cast<CLIAgentRunner>(runner)) cli->_resume_event.set();
  if (slot.fix_runner) {
    std::shared_ptr<AgentRunner> fix_runner = slot.fix_runner;
    // The lambda holds its own reference to the runner, and the kill runs off the event loop,
    // which stays free while the process tree ends.
    auto kill = [fix_runner] { fix_runner->_kill_process_tree(); };
    co_await http::run_blocking(kill);
  }
  for (std::string_view type : FORCE_STOP_SLOT_TYPES) {
    std::string task_type(type);
    if (!cli_task_manager().has_running_task(project_id, task_type)) continue;
    // One try block per slot type, so a failed cancel is logged and the remaining types are still
    // cancelled.
    try {
      co_await cli_task_manager().cancel_task(project_id, task_type);
    } catch (const std::exception& e) {
      orchestrator_log()->warn("force_stop: the {} slot of {} was not cancelled: {}", task_type, project_id, e.what());
    }
  }
  try {
    container_monitor_->stop_monitoring(project_id);
  } catch (const std::exception& e) {
    orchestrator_log()->debug("force_stop: the container monitor of {} was not stopped: {}", project_id, e.what());
  }
  fs::path project_dir = state->project_dir();
  // Runs after the slots were cancelled; cleared earlier, a lock could be taken again by an agent
  // still at work. The exception is caught inside the lambda, so a failed cleanup does not keep
  // the events below from going out.
  auto clear_locks = [project_dir] {
    try {
      FeatureLock(project_dir).cleanup_all_locks();
    } catch (const std::exception& e) {
      orchestrator_log()->warn("清理 feature 锁失败: {}", e.what());
    }
  };
  if (!project_dir.empty()) co_await http::run_blocking(clear_locks);
  // Emitted only when a task was current, with the reason as given. The execution_cancelled event
  // goes out in either case and replaces an empty reason: for "" the first carries "" and the
  // second "manual".
  if (!feature_id.is_null())
    run_services_.emit_type(project_id, "force_stop", ordered_json{{"feature_id", feature_id}, {"reason", reason}});
  run_services_.emit_type(project_id, "execution_cancelled",
            ordered_json{{"status", "stopped"},
                         {"reason", reason.empty() ? std::string("manual") : reason},
                         {"message", "用户已停止项目执行"},
                         {"source", "dev"}});
  _emit(project_id, run_status_event(RunStatus::stopped));
}

bool Orchestrator::resume_in_place(const std::string& project_id) {
  std::shared_ptr<ProjectState> state = find_project(project_id);
  if (!state || state->run_status() != RunStatus::paused) return false;
  // Every agent that waits on its live child goes on (a parallel run has several).
  std::vector<std::shared_ptr<CLIAgentRunner>> alive;
  for (const auto& runner : cli_task_manager().get_task_info(project_id, "dev").live_runners())
    if (auto cli = std::dynamic_pointer_cast<CLIAgentRunner>(runner); cli && cli->is_process_alive()) alive.push_back(cli);
  // With no live process there is nothing to wake, so the run stays paused and false tells the
  // caller that this way of resuming does not apply.
  if (alive.empty()) return false;
  state->set_status(RunStatus::running);
  _emit(project_id, run_status_event(RunStatus::running));
  for (const auto& cli : alive) cli->_resume_event.set();
  return true;
}

bool Orchestrator::resume_held_run(const std::string& project_id) {
  std::shared_ptr<ProjectState> state = find_project(project_id);
  if (!state || state->run_status() != RunStatus::paused) return false;
  // Only the run of this state: another job in the slot is no paused run to go on with.
  if (!state->in_dev_slot() || !cli_task_manager().has_running_task(project_id, "dev")) return false;
  // No resume event is set, unlike in resume_in_place: the run itself still holds the slot, and
  // the changed status is what lets it go on.
  state->set_status(RunStatus::running);
  _emit(project_id, run_status_event(RunStatus::running));
  return true;
}

void Orchestrator::resume_after_milestone(const std::string& project_id) {
  if (std::shared_ptr<ProjectState> state = find_project(project_id)) state->milestone_resume_event().set();
}

// ---- Queries ----

std::optional<ordered_json> Orchestrator::get_project_state(const std::string& project_id) const {
  std::shared_ptr<ProjectState> state = find_project(project_id);
  if (!state) return std::nullopt;
  ordered_json out;
  out["project_id"] = state->project_id();
  out["status"] = state->status();
  out["current_session"] = state->current_session();
  out["total_sessions"] = state->total_sessions();
  out["total_tokens"] = state->total_tokens();
  // Kept in a named variable because items() only refers to the object; iterating over a
  // temporary's items() could leave the loop with a dangling reference.
  ordered_json progress = state->get_progress();
  // Progress is merged at the top level, so a progress key equal to one set above would replace
  // its value.
  for (auto& [key, value] : progress.items()) out[key] = value;
  return out;
}

std::optional<std::string> Orchestrator::get_project_status(const std::string& project_id) const {
  std::shared_ptr<ProjectState> state = find_project(project_id);
  if (!state) return std::nullopt;
  return state->status();
}

std::vector<ordered_json> Orchestrator::get_recent_logs(const std::string& project_id, size_t lines) const {
  std::shared_ptr<ProjectState> state = find_project(project_id);
  if (!state || state->project_dir().empty()) return {};
  return tail_jsonl_file(SystemPath::data(state->project_dir(), "agent.log").resolved(), lines);
}

Orchestrator& orchestrator() { return process_object<Orchestrator>(); }

}  // namespace quorvanel
