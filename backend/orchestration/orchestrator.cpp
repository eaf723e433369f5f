#include "backend/orchestration/orchestrator.h"

#include <algorithm>
#include <set>
#include <utility>

#include "backend/agents/agent_runner.h"
#include "backend/agents/cli_api_error.h"
#include "backend/agents/cli_runner.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/settings/project_init.h"
#include "backend/foundation/stores/agent_log_writer.h"
#include "backend/foundation/stores/error_store.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/coding_session.h"
#include "backend/orchestration/dev_data.h"
#include "backend/orchestration/dev_hooks.h"
#include "backend/orchestration/feature_lock.h"
#include "backend/orchestration/initializer.h"
#include "backend/orchestration/issue_writeback.h"
#include "backend/orchestration/verification/command_checks.h"
#include "backend/orchestration/verification/container_monitor.h"
#include "backend/orchestration/verification/contracts.h"
#include "backend/orchestration/verification/evaluator.h"
#include "backend/projects/task_queue_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"
#include "backend/utils/trace_context.h"

namespace quorvanel {
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

auto orchestrator_log() {
  static auto logger = get_logger("orchestrator");
  return logger;
}

ordered_json status_event(RunStatus status) {
  return ordered_json{{"type", "status"}, {"data", std::string(run_status_name(status))}};
}

// A run whose engine was made without a part it needs fails with this text.
std::runtime_error engine_part_missing(const std::string& what) {
  return std::runtime_error(what + " " + ENGINE_PART_NOT_BUILT);
}

// Ends a serial run that failed after its events went out (initializer, its gate, contracts).
struct SerialRunFailed {};

// The engine's own initializer: run_initializer with the run's callbacks, its run state and
// the coding stage's provider instance.
ordered_json default_initializer(const SessionContext& ctx, const std::string& user_prompt, const std::string& mode) {
  InitializerOptions options;
  options.on_event = ctx.on_event;
  options.should_stop = ctx.should_stop;
  options.project_state = ctx.state;
  options.on_runner_created = ctx.set_runner;
  options.provider_instance_id = ctx.provider_id;
  return run_initializer(ctx.project_dir, user_prompt, mode, std::move(options));
}

// The engine's own coding session: run_coder on the feature list with the run's context.
SessionResult default_coding_session(const SessionContext& ctx) {
  CoderOptions options;
  options.on_event = ctx.on_event;
  options.should_stop = ctx.should_stop;
  options.project_state = ctx.state;
  options.on_runner_created = ctx.set_runner;
  options.active_milestone_domain = ctx.active_milestone_domain;
  options.provider_instance_id = ctx.provider_id;
  options.fallback_provider_ids = ctx.fallback_provider_ids;
  options.feature_file_name = ctx.feature_file_name;
  options.agent_id = ctx.agent_id;
  options.lock_manager = ctx.lock_manager;
  options.my_milestone_domain = ctx.my_milestone_domain;
  options.passed_milestone_domains = ctx.passed_milestone_domains;
  options.mode = ctx.mode;
  ordered_json outcome = run_coder(ctx.project_dir, std::move(options));
  SessionResult result;
  auto it = outcome.find("tokens_used");
  if (it != outcome.end() && it->is_number_integer()) result.tokens_used = it->get<int64_t>();
  it = outcome.find("cost_usd");
  if (it != outcome.end() && it->is_number()) result.cost_usd = it->get<double>();
  it = outcome.find("features_completed");
  if (it != outcome.end() && it->is_array()) result.features_completed = *it;
  it = outcome.find("summary");
  if (it != outcome.end() && it->is_string()) result.summary = it->get<std::string>();
  it = outcome.find("tool_calls");
  if (it != outcome.end() && it->is_array()) result.tool_calls = *it;
  it = outcome.find("attempted_feature_id");
  if (it != outcome.end()) result.attempted_feature_id = *it;
  it = outcome.find("lock_conflict");
  result.lock_conflict = it != outcome.end() && it->is_boolean() && it->get<bool>();
  return result;
}

// The texts of a gate's issue list (entries that are not text as one-line JSON).
std::vector<std::string> gate_issue_texts(const ordered_json& issues) {
  std::vector<std::string> out;
  if (issues.is_array())
    for (const auto& issue : issues) out.push_back(issue.is_string() ? issue.get<std::string>() : dump_line(issue));
  return out;
}

// Stores the findings of a failed check as issue records, off the loop. Best effort: a
// failure is logged and the run goes on.
http::Task<void> record_check_issues(Orchestrator& engine, std::string project_id, fs::path project_dir,
                                     ValidationIssueInput input) {
  auto store = [&engine, project_id, project_dir, input] {
    _create_issues_from_validation_event(project_id, project_dir, engine, input);
  };
  try {
    co_await http::run_blocking(store);
  } catch (const http::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    orchestrator_log()->warn("the issues of the failed {} check of {} were not stored: {}", input.stage, project_id,
                             e.what());
  }
}

}  // namespace

// ---- RunReadySignal ----

void RunReadySignal::set(bool started, std::string error) {
  {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
  }
  started_.store(started);
  set_.store(true);
}

std::string RunReadySignal::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

http::Task<bool> RunReadySignal::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!set_.load() && std::chrono::steady_clock::now() < deadline) co_await http::sleep_for(std::chrono::milliseconds(10));
  co_return set_.load();
}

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
      initializer_(options.initializer ? std::move(options.initializer) : InitializerRun(default_initializer)),
      coding_session_(std::move(options.coding_session)),
      pipeline_replacement_(std::move(options.pipeline)),
      cross_review_(*this, [this](const std::string& project_id) { return find_project(project_id); }),
      milestone_check_(*this, [this](const std::string& project_id) { return find_project(project_id); }, pipeline),
      parallel_run_(*this),
      resume_runs_(*this) {}

Orchestrator::~Orchestrator() = default;

std::shared_ptr<ProjectState> Orchestrator::register_project(std::shared_ptr<ProjectState> state) {
  if (!state) return state;
  std::lock_guard lock(projects_mu_);
  projects_[state->project_id()] = state;
  return state;
}

std::shared_ptr<ProjectState> Orchestrator::ensure_project(const std::string& project_id, const fs::path& project_dir) {
  if (auto held = find_project(project_id)) return held;
  auto fresh = make_project_state(project_id, project_dir);
  std::lock_guard lock(projects_mu_);
  auto& slot = projects_[project_id];
  if (!slot) slot = std::move(fresh);
  return slot;
}

std::shared_ptr<ProjectState> Orchestrator::find_project(const std::string& project_id) const {
  std::lock_guard lock(projects_mu_);
  auto it = projects_.find(project_id);
  return it == projects_.end() ? nullptr : it->second;
}

void Orchestrator::remove_project(const std::string& project_id) {
  std::lock_guard lock(projects_mu_);
  projects_.erase(project_id);
}

std::shared_ptr<ProjectState> Orchestrator::_run_state_for(const std::string& project_id) const {
  return find_project(project_id);
}

http::Task<void> Orchestrator::validate_milestone(const PipelineRunArgs& args, ordered_json milestone) {
  if (DevMilestoneHooks hooks = dev_milestone_hooks(); hooks.validate_milestone) {
    co_await hooks.validate_milestone(args.project_id, args.project_dir, std::move(milestone));
    co_return;
  }
  co_await milestone_check_._validate_milestone(args.project_id, args.project_dir, std::move(milestone), args.job);
}

http::Task<void> Orchestrator::execute_fix_actions(const PipelineRunArgs& args, ordered_json fix_actions,
                                                   ordered_json context) {
  if (DevMilestoneHooks hooks = dev_milestone_hooks(); hooks.execute_fix_actions) {
    co_await hooks.execute_fix_actions(args.project_id, args.project_dir, std::move(fix_actions), std::move(context));
    co_return;
  }
  co_await milestone_check_._execute_fix_actions(args.project_id, args.project_dir, std::move(fix_actions),
                                                 std::move(context), args.job);
}

void Orchestrator::emit_type(const std::string& project_id, const std::string& type, ordered_json data) {
  _emit(project_id, ordered_json{{"type", type}, {"data", std::move(data)}});
}

// ---- Task-box entry ----

std::pair<std::string, bool> Orchestrator::_ensure_dev_execution_task(const std::string& project_id,
                                                                      const std::string& project_name) {
  try {
    NewTask request;
    request.project_id = project_id;
    request.project_name = project_name.empty() ? project_id : project_name;
    request.type = "dev_execution";
    request.title = "开发执行";
    request.cancelable = true;
    request.target = ordered_json{{"route", "/project/" + project_id}, {"tab", "dev"}};
    TaskCreation creation = task_queue().create_or_get_task(request);
    return {creation.id(), creation.created};
  } catch (const std::exception& e) {
    orchestrator_log()->warn("_ensure_dev_execution_task failed for {}: {}", project_id, e.what());
    return {"", false};
  }
}

void Orchestrator::_finalize_dev_execution_task(const std::string& entry_id, RunStatus final_status,
                                                const std::string& message) {
  if (entry_id.empty()) return;
  auto said = [&message](const char* fallback) { return message.empty() ? std::string(fallback) : message; };
  try {
    switch (final_status) {
      case RunStatus::completed:
        task_queue().complete_task(entry_id, TaskCompletion{.status = "success", .message = said("所有任务已完成")});
        break;
      case RunStatus::failed: {
        // The failure keeps the entry's message: the outcome is written as its last message first.
        const std::string outcome = said("开发执行失败");
        task_queue().update_task(entry_id, TaskUpdate{.message = outcome});
        task_queue().fail_task(entry_id, outcome);
        break;
      }
      case RunStatus::stopped:
        task_queue().complete_task(entry_id, TaskCompletion{.status = "cancelled", .message = said("已停止")});
        break;
      case RunStatus::paused:
        task_queue().complete_task(entry_id, TaskCompletion{.status = "needs_attention", .message = said("已暂停")});
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    orchestrator_log()->debug("_finalize_dev_execution_task {} failed: {}", entry_id, e.what());
  }
}

bool Orchestrator::_superseded(const std::shared_ptr<ProjectState>& state) const {
  std::shared_ptr<ProjectState> registered = find_project(state->project_id());
  return registered && registered != state;
}

void Orchestrator::_finish_dev_run(const std::string& entry_id, const std::shared_ptr<ProjectState>& state) {
  state->set_in_dev_slot(false);
  if (_superseded(state)) {
    orchestrator_log()->info("{}: a newer run took the place of the one that ended ({}); its task-box entry is left to it",
                             state->project_id(), state->status());
    return;
  }
  _finalize_dev_execution_task(entry_id, state->run_status(), state->end_message());
}

// ---- Start ----

http::Task<StartOutcome> Orchestrator::start_project(std::string project_id, fs::path project_dir,
                                                     std::string user_prompt, std::string mode,
                                                     std::shared_ptr<RunReadySignal> ready) {
  auto run = [this, user_prompt, mode](CliJob job, std::shared_ptr<ProjectState> state, std::string entry_id) {
    return run_serial(std::move(job), std::move(state), std::move(entry_id), user_prompt, mode);
  };
  co_return co_await _start_dev_run(std::move(project_id), std::move(project_dir), std::move(ready), true,
                                    "初始化中...", std::move(run));
}

http::Task<StartOutcome> Orchestrator::_start_dev_run(std::string project_id, fs::path project_dir,
                                                      std::shared_ptr<RunReadySignal> ready, bool create_folders,
                                                      std::string entry_message, DevRun run) {
  // What the start needs of files, read before the slot is claimed: the fresh run state and
  // the project's name.
  struct Prepared {
    std::shared_ptr<ProjectState> state;
    std::string name;
  };
  auto prepare = [project_id, project_dir, create_folders] {
    if (create_folders) fs::create_directories(project_dir / ".kelvory");
    Prepared prepared{make_project_state(project_id, project_dir), project_id};
    try {
      if (auto entry = project_data::get_project(project_id)) {
        auto name = entry->find("name");
        if (name != entry->end() && name->is_string() && !name->get_ref<const std::string&>().empty())
          prepared.name = name->get<std::string>();
      }
    } catch (const std::exception& e) {
      orchestrator_log()->debug("the registry entry of {} was not read: {}", project_id, e.what());
    }
    return prepared;
  };
  Prepared prepared;
  try {
    prepared = co_await http::run_blocking(prepare);
  } catch (const std::exception& e) {
    std::string error = std::string("开发执行启动失败: ") + e.what();
    if (ready) ready->set(false, error);
    co_return StartOutcome{false, error};
  }

  // The slot first: only the start that holds it touches the run state and the task box.
  auto begin = [this, prepared, project_id, entry_message, ready, run](CliJob job) -> http::Task<void> {
    std::shared_ptr<ProjectState> state = prepared.state;
    state->set_in_dev_slot(true);
    register_project(state);
    trace_context::current().project_id = project_id;
    auto [entry_id, created] = _ensure_dev_execution_task(project_id, prepared.name);
    (void)created;
    if (!entry_id.empty()) {
      try {
        task_queue().update_task(entry_id, TaskUpdate{.status = "running", .message = entry_message});
      } catch (const std::exception& e) {
        orchestrator_log()->debug("the task-box entry {} was not moved on: {}", entry_id, e.what());
      }
    }
    if (ready) ready->set(true);
    return run(std::move(job), state, entry_id);
  };
  bool taken = cli_task_manager().run_background_task(project_id, "dev", begin);
  if (!taken) {
    orchestrator_log()->debug("{}: the dev slot is busy; the start is refused", project_id);
    if (ready) ready->set(false, DEV_SLOT_BUSY_MESSAGE);
    co_return StartOutcome{false, DEV_SLOT_BUSY_MESSAGE};
  }
  co_return StartOutcome{true, ""};
}

SessionContext Orchestrator::session_context(const CliJob& job, const std::shared_ptr<ProjectState>& state) {
  SessionContext ctx;
  ctx.project_id = state->project_id();
  ctx.project_dir = state->project_dir();
  ctx.state = state;
  std::string project_id = state->project_id();
  ctx.on_event = [this, project_id](const ordered_json& event) { _emit(project_id, event); };
  ctx.should_stop = [state, job] { return state->stop_requested() || job.should_stop(); };
  ctx.set_runner = [job](std::shared_ptr<AgentRunner> runner) { cli_task_manager().bind_runner(job, std::move(runner)); };
  return ctx;
}

http::Task<void> Orchestrator::run_serial(CliJob job, std::shared_ptr<ProjectState> state, std::string entry_id,
                                          std::string user_prompt, std::string mode) {
  const std::string project_id = state->project_id();
  const fs::path project_dir = state->project_dir();
  const fs::path feature_list = task_lists::list_path(project_dir, task_lists::TaskList::feature);
  try {
    SessionContext ctx = session_context(job, state);
    auto read_settings = [project_dir] { return read_run_start_settings(project_dir); };
    RunStartSettings settings = co_await http::run_blocking(read_settings);
    // A verdict an earlier run never gave (the backend stopped mid-verification) is given up:
    // such tasks are picked again.
    auto requeue = [feature_list] { requeue_orphaned_verifications(feature_list); };
    co_await http::run_blocking(requeue);
    ctx.provider_id = settings.coding.provider;
    ctx.fallback_provider_ids = settings.coding.fallbacks;
    int64_t first_session = 1;

    if (!settings.initialized) {
      bool initialized = co_await _run_initializer_phase(job, state, ctx, user_prompt, mode, false);
      if (!initialized) throw SerialRunFailed{};  // to the clean-up: the events are out
      first_session = 2;
    }
    if (!co_await _ensure_run_meta(job, state)) throw SerialRunFailed{};

    co_await _coding_loop(job, state, ctx, first_session, false);
  } catch (const http::Cancelled&) {
    _end_cancelled(state, "开发任务执行被取消");
  } catch (const CLIAPIError& e) {
    _end_api_error(state, e);
  } catch (const SerialRunFailed&) {
    state->set_status(RunStatus::failed);
  } catch (const std::exception& e) {
    _end_error(state, job, e.what(), "开发任务执行被取消");
  }
  _finish_dev_run(entry_id, state);
  cli_task_manager().cleanup_task(job);
}

// ---- What the runs share ----

http::Task<bool> Orchestrator::_ensure_run_meta(const CliJob& job, std::shared_ptr<ProjectState> state) {
  const fs::path project_dir = state->project_dir();
  auto ensure = [project_dir] { return ensure_project_meta_exists(project_dir); };
  // The architect may run for minutes: a thread of its own, never a pool worker.
  const bool present = co_await http::run_on_own_thread(ensure);
  if (job.should_stop()) throw http::Cancelled();
  if (present) co_return true;
  const std::string& project_id = state->project_id();
  orchestrator_log()->error("{}: {}", project_id, RUN_META_MISSING_MESSAGE);
  state->set_status(RunStatus::failed);
  state->set_end_message(RUN_META_MISSING_MESSAGE);
  emit_type(project_id, "error", RUN_META_MISSING_MESSAGE);
  _emit(project_id, status_event(RunStatus::failed));
  co_return false;
}

void Orchestrator::_end_cancelled(const std::shared_ptr<ProjectState>& state, const std::string& message) {
  state->set_status(RunStatus::stopped);
  // A run a newer one replaced winds down silently: its events would end the newer one's view.
  if (_superseded(state)) return;
  emit_type(state->project_id(), "execution_cancelled",
            ordered_json{{"status", "stopped"}, {"reason", "system_cancel"}, {"message", message}, {"source", "dev"}});
  _emit(state->project_id(), status_event(RunStatus::stopped));
}

void Orchestrator::_end_api_error(const std::shared_ptr<ProjectState>& state, const CLIAPIError& e) {
  const std::string& project_id = state->project_id();
  state->set_status(RunStatus::failed);
  state->set_end_message(failed_run_message(e.what()));
  push_error(project_id, "dev", e.error_type, e.what(), e.detail, e.retried);
  emit_type(project_id, "api_error",
            ordered_json{{"source", "dev"},
                         {"error_type", e.error_type},
                         {"message", e.what()},
                         {"detail", e.detail},
                         {"retried", e.retried},
                         {"is_model_error", true}});
  _emit(project_id, status_event(RunStatus::failed));
}

void Orchestrator::_end_error(const std::shared_ptr<ProjectState>& state, const CliJob& job, const std::string& error,
                              const std::string& cancel_message) {
  if (job.should_stop()) return _end_cancelled(state, cancel_message);
  state->set_status(RunStatus::failed);
  state->set_end_message(failed_run_message(error));
  emit_type(state->project_id(), "error", error);
  _emit(state->project_id(), status_event(RunStatus::failed));
}

http::Task<void> Orchestrator::_pause_for_no_progress(std::shared_ptr<ProjectState> state, int64_t count, int64_t cap) {
  std::string message = "连续 " + std::to_string(count) + " 轮无任务完成，项目已暂停（安全上限 " +
                        std::to_string(cap) + "）";
  orchestrator_log()->warn("{}", message);
  state->set_status(RunStatus::paused);
  ordered_json detail{{"type", "no_progress_limit"}, {"consecutive_no_progress", count}, {"limit", cap}};
  fs::path project_dir = state->project_dir();
  auto save = [project_dir, message, detail] { dev_data::save_pause_reason(project_dir, message, detail); };
  co_await http::run_blocking(save);
  emit_type(state->project_id(), "retry_exhausted", ordered_json{{"message", message}, {"retries", count}});
}

http::Task<PipelineOutcome> Orchestrator::_verify_session(CliJob job, PipelineInput input,
                                                          std::optional<std::string> provider_id) {
  // One co_await per statement: GCC mis-builds the frame of a conditional operator whose
  // branches both await (the result read afterwards is garbage).
  PipelineOutcome outcome;
  if (pipeline_replacement_) {
    outcome = co_await pipeline_replacement_(input);
    co_return outcome;
  }
  PipelineRunArgs args;
  args.project_id = input.project_id;
  args.project_dir = input.project_dir;
  args.state = input.state;
  args.session_result = ordered_json{{"features_completed", input.session.features_completed},
                                     {"summary", input.session.summary},
                                     {"tool_calls", input.session.tool_calls}};
  args.task_file = input.feature_list;
  args.enable_ai_eval = input.enable_ai_eval;
  args.enable_cross_review = input.enable_cross_review;
  args.enable_milestone_check = input.enable_milestone_check;
  args.provider_instance_id = std::move(provider_id);
  args.task_info = cli_task_manager().get_task_info(input.project_id, job.task_type());
  args.job = job;
  outcome = co_await pipeline.run(std::move(args));
  co_return outcome;
}

http::Task<Orchestrator::SessionRound> Orchestrator::_session_round(CliJob job, std::shared_ptr<ProjectState> state,
                                                                   SessionContext ctx, int64_t session,
                                                                   RoundOptions options) {
  const std::string project_id = state->project_id();
  const fs::path project_dir = state->project_dir();
  CodingSession coding = coding_session_;
  auto run_session = [coding, ctx]() -> SessionResult {
    if (!coding) return default_coding_session(ctx);
    return coding(ctx);
  };
  SessionRound round;
  round.result = co_await http::run_on_own_thread(run_session);
  const SessionResult& result = round.result;
  state->add_tokens(result.tokens_used);
  if (job.should_stop()) throw http::Cancelled();

  PipelineInput input{project_id, project_dir, state, result, options.task_file};
  input.enable_ai_eval = options.enable_ai_eval;
  input.enable_cross_review = options.enable_cross_review;
  input.enable_milestone_check = options.enable_milestone_check;
  PipelineOutcome verified = co_await _verify_session(job, std::move(input), ctx.provider_id);
  round.accepted = std::move(verified.accepted_completed_ids);

  int64_t tokens = result.tokens_used;
  auto count = [project_dir, tokens] { return dev_data::increment_session(project_dir, tokens); };
  ordered_json stats = co_await http::run_blocking(count);
  state->set_total_sessions(stats.value("total_sessions", state->total_sessions()));
  ordered_json end{{"session", session}, {"tokens_used", result.tokens_used}};
  if (options.full_session_end) {
    end["cost_usd"] = result.cost_usd;
    end["total_tokens"] = state->total_tokens();
    end["total_sessions"] = state->total_sessions();
  }
  end["features_completed"] = round.accepted;
  emit_type(project_id, "session_end", std::move(end));
  if (job.should_stop()) throw http::Cancelled();
  co_return round;
}

http::Task<void> Orchestrator::_coding_loop(CliJob job, std::shared_ptr<ProjectState> state, SessionContext ctx,
                                            int64_t first_session, bool resume) {
  const std::string project_id = state->project_id();
  const fs::path project_dir = state->project_dir();
  const fs::path feature_list = task_lists::list_path(project_dir, task_lists::TaskList::feature);
  auto done_with = [](const ordered_json& progress) {
    return progress["done"].get<int64_t>() >= progress["total"].get<int64_t>();
  };
  auto progress_of = [project_dir] { return project_progress(project_dir); };

  state->set_status(RunStatus::running);
  _emit(project_id, status_event(RunStatus::running));
  reset_replay(project_id);
  auto clear_reason = [project_dir] { dev_data::clear_pause_reason(project_dir); };
  co_await http::run_blocking(clear_reason);
  co_await _startup_milestone_pass(project_id, project_dir, state, job);
  if (job.should_stop()) throw http::Cancelled();
  auto read_limits = [project_dir] { return run_limits(project_dir); };
  RunLimits limits = co_await http::run_blocking(read_limits);
  RoundOptions round_options{.task_file = feature_list,
                             .enable_ai_eval = !resume,
                             .enable_cross_review = !resume,
                             .enable_milestone_check = true,
                             .full_session_end = true};

  int64_t session = first_session - 1;
  int64_t no_progress = 0;
  FailureCount failures;
  for (;;) {
    ++session;
    if (no_progress >= limits.max_sessions) {
      co_await _pause_for_no_progress(state, no_progress, limits.max_sessions);
      break;
    }
    if (job.should_stop()) throw http::Cancelled();
    if (state->stop_requested()) {
      // The resume-coding run leaves without an event here: the final status event follows.
      if (!resume) _emit(project_id, status_event(state->run_status()));
      break;
    }
    state->set_current_session(session);
    ordered_json progress = co_await http::run_blocking(progress_of);
    emit_type(project_id, "session_start", ordered_json{{"session", session}});
    if (progress["total"].get<int64_t>() > 0 && done_with(progress)) {
      state->set_status(finished_run_status(progress));
      state->set_end_message(finished_run_message(progress));
      _emit(project_id, status_event(state->run_status()));
      break;
    }
    auto passed = state->passed_milestone_domains();
    auto active_of = [project_dir, passed]() -> std::optional<std::string> {
      auto milestone = get_active_milestone(project_dir, passed);
      if (!milestone || !milestone->contains("domain") || !(*milestone)["domain"].is_string()) return std::nullopt;
      return (*milestone)["domain"].get<std::string>();
    };
    ctx.active_milestone_domain = co_await http::run_blocking(active_of);

    SessionRound round = co_await _session_round(job, state, ctx, session, round_options);
    const SessionResult& result = round.result;
    const ordered_json& accepted = round.accepted;

    if (!resume) {
      progress = co_await http::run_blocking(progress_of);
      if (done_with(progress)) break;
    }
    if (result.tokens_used == 0 && accepted.empty()) {
      if (resume) {
        orchestrator_log()->debug("session {} of {} used no tokens and completed nothing: the resumed run ends",
                                  session, project_id);
        break;
      }
      orchestrator_log()->warn("session {} of {} used no tokens and completed nothing", session, project_id);
      if (result.attempted_feature_id.is_null()) {
        std::string message = result.summary.empty() ? "没有可自动调度的任务，项目已暂停" : result.summary;
        state->set_status(RunStatus::paused);
        ordered_json detail{{"type", "no_executable_task"}, {"summary", result.summary}};
        auto save = [project_dir, message, detail] { dev_data::save_pause_reason(project_dir, message, detail); };
        co_await http::run_blocking(save);
        emit_type(project_id, "retry_exhausted", ordered_json{{"message", message}, {"retries", 0}});
        break;
      }
    }
    no_progress = accepted.empty() ? no_progress + 1 : 0;
    failures = co_await _check_consecutive_failure(project_id, result, state, failures.count,
                                                   failures.last_failed_id, limits.max_retries, accepted);
    if (failures.pause) break;
  }
  if (state->run_status() == RunStatus::running) {
    ordered_json progress = co_await http::run_blocking(progress_of);
    if (done_with(progress)) {
      state->set_status(finished_run_status(progress));
      state->set_end_message(finished_run_message(progress));
    } else {
      state->set_status(RunStatus::paused);
    }
  }
  _emit(project_id, status_event(state->run_status()));
}

// ---- Start-up milestone pass ----

http::Task<void> Orchestrator::_startup_milestone_pass(std::string project_id, fs::path project_dir,
                                                       std::shared_ptr<ProjectState> state, CliJob job) {
  const fs::path feature_list = task_lists::list_path(project_dir, task_lists::TaskList::feature);
  auto load = [feature_list] { return task_lists::load_features(feature_list); };
  const ordered_json features = co_await http::run_blocking(load);
  // One check per milestone and pass: a milestone its check left triggered is blocked, and
  // checking it again at once would find it blocked again.
  std::set<std::string> checked;
  for (;;) {
    std::set<std::string> passed = state->passed_milestone_domains();
    auto triggered_of = [project_dir, features, passed] { return get_triggered_milestone(project_dir, features, passed); };
    std::optional<ordered_json> milestone = co_await http::run_blocking(triggered_of);
    if (!milestone) co_return;
    ordered_json domain_value = milestone->value("domain", ordered_json());
    std::string domain = domain_value.is_string() ? domain_value.get<std::string>() : dump_line(domain_value);
    if (checked.count(domain)) {
      std::string name = milestone->value("name", ordered_json()).is_string()
                             ? milestone->value("name", std::string())
                             : domain;
      std::string message = "里程碑 " + name + " 验收未通过（服务未能启动或门禁修复后仍未通过），项目已暂停";
      orchestrator_log()->warn("{} ({})", message, project_id);
      state->set_status(RunStatus::paused);
      ordered_json detail{{"type", "milestone_blocked"}, {"milestone_domain", domain}, {"milestone_name", name}};
      auto save = [project_dir, message, detail] { dev_data::save_pause_reason(project_dir, message, detail); };
      co_await http::run_blocking(save);
      co_return;
    }
    checked.insert(domain);
    // The hook replaces the engine's own check where one is set, as in the pipeline.
    DevMilestoneHooks hooks = dev_milestone_hooks();
    if (hooks.validate_milestone) {
      co_await hooks.validate_milestone(project_id, project_dir, *milestone);
    } else {
      co_await milestone_check_._validate_milestone(project_id, project_dir, *milestone, job);
    }
    if (state->stop_requested()) co_return;
  }
}

SessionResult Orchestrator::_default_coding_session(const SessionContext& ctx) { return default_coding_session(ctx); }

// Steps of a run on a project without a feature list: the initializer, then the stage gate's
// check of its output and the output contracts of its files. Every way out but an exception
// has its events out; false leaves the status failed.
http::Task<bool> Orchestrator::_run_initializer_phase(const CliJob& job, std::shared_ptr<ProjectState> state,
                                                      const SessionContext& ctx, std::string user_prompt,
                                                      std::string mode, bool harness_origin) {
  const std::string project_id = state->project_id();
  const fs::path project_dir = state->project_dir();
  auto cancelled = [&] { return job.should_stop(); };
  auto set_and_emit = [&](RunStatus status) {
    state->set_status(status);
    _emit(project_id, status_event(status));
  };
  set_and_emit(RunStatus::initializing);
  InitializerRun initializer = initializer_;
  auto run_init = [initializer, ctx, user_prompt, mode]() -> ordered_json {
    if (!initializer) throw engine_part_missing("the initializer");
    return initializer(ctx, user_prompt, mode);
  };
  ordered_json init = co_await http::run_on_own_thread(run_init);
  int64_t init_tokens = init.value("tokens_used", int64_t{0});
  state->add_tokens(init_tokens);
  state->set_current_session(1);
  if (cancelled()) throw http::Cancelled();
  if (!init.value("success", false)) {
    state->set_end_message(failed_run_message("项目初始化未成功"));
    set_and_emit(RunStatus::failed);
    co_return false;
  }
  ordered_json validation_start{{"stage", "after_initializer"}};
  if (harness_origin) validation_start["origin"] = "harness";
  emit_type(project_id, "validation_start", std::move(validation_start));
  ordered_json gate = co_await stage_gate_->verify_after_initializer(project_dir);
  if (!gate.value("passed", false)) {
    ordered_json checks = ordered_json::array();
    for (const auto& check : gate.value("checks", ordered_json::array()))
      checks.push_back(ordered_json{{"name", check.value("name", "")},
                                    {"passed", check.value("passed", false)},
                                    {"issues", check.value("issues", ordered_json::array())}});
    emit_type(project_id, "validation_failed",
              ordered_json{{"stage", "after_initializer"},
                           {"issues", gate.value("all_issues", ordered_json::array())},
                           {"checks", checks}});
    // Named before the co_await: g++ 12 destroys a braced temporary in one twice.
    ValidationIssueInput findings{.stage = "after_initializer",
                                  .issues = gate_issue_texts(gate.value("all_issues", ordered_json::array())),
                                  .checks = checks,
                                  .trigger = "after_initializer"};
    co_await record_check_issues(*this, project_id, project_dir, std::move(findings));
    state->set_end_message(failed_run_message("初始化后的检查未通过"));
    set_and_emit(RunStatus::failed);
    co_return false;
  }
  auto registry = contract_registry_;
  auto check_contracts = [registry, project_dir] { return registry->validate_after_skill(project_dir, "initializer"); };
  std::map<std::string, ordered_json> contracts = co_await http::run_blocking(check_contracts);
  for (const char* file : {"feature-list.json", "project-meta.json"}) {
    auto it = contracts.find(file);
    if (it == contracts.end() || it->second.value("passed", false)) continue;
    auto violations = [](const ordered_json& list) {
      ordered_json out = ordered_json::array();
      if (list.is_array())
        for (const auto& v : list)
          // A violation may leave its location null (a whole-file rule): read leniently, so
          // the contract failure is reported instead of ending the run on a type error.
          out.push_back(ordered_json{{"rule", text_field(v, "rule_id")},
                                     {"message", text_field(v, "message")},
                                     {"location", text_field(v, "location")}});
      return out;
    };
    ordered_json errors = violations(it->second.value("errors", ordered_json::array()));
    ordered_json warnings = violations(it->second.value("warnings", ordered_json::array()));
    emit_type(project_id, "validation_failed",
              ordered_json{{"stage", "contract_validation"}, {"file", file}, {"errors", errors}, {"warnings", warnings}});
    ValidationIssueInput findings{.stage = "contract_validation",
                                  .errors = errors,
                                  .warnings = warnings,
                                  .file = file,
                                  .trigger = "contract_validation",
                                  .category = "contract"};
    co_await record_check_issues(*this, project_id, project_dir, std::move(findings));
    state->set_end_message(failed_run_message(std::string(file) + " 未通过文件契约检查"));
    set_and_emit(RunStatus::failed);
    co_return false;
  }
  emit_type(project_id, "validation_passed", ordered_json{{"stage", "after_initializer"}});
  emit_type(project_id, "init_complete", ordered_json{{"tokens_used", init_tokens}});
  co_return true;
}

http::Task<Orchestrator::FailureCount> Orchestrator::_check_consecutive_failure(
    const std::string& project_id, const SessionResult& result, const std::shared_ptr<ProjectState>& state,
    int64_t count, const ordered_json& last_failed_id, int64_t max_retries,
    const std::optional<ordered_json>& accepted_ids) {
  bool progress = accepted_ids ? !accepted_ids->empty() : !result.features_completed.empty();
  if (progress) co_return FailureCount{0, nullptr, false};
  if (result.attempted_feature_id.is_null() || result.lock_conflict) co_return FailureCount{count, last_failed_id, false};
  bool zero_tokens = result.tokens_used == 0;
  int64_t limit = zero_tokens ? std::min<int64_t>(3, max_retries) : max_retries;
  ordered_json last = last_failed_id;
  if (!last.is_null() && task_lists::same_task_id(result.attempted_feature_id, last)) {
    ++count;
  } else {
    count = 1;
    last = result.attempted_feature_id;
  }
  if (count < limit) co_return FailureCount{count, last, false};
  state->set_status(RunStatus::paused);
  std::string id_text = task_lists::task_id_text(result.attempted_feature_id);
  std::string message = "Feature #" + id_text + " 连续 " + std::to_string(count) +
                        (zero_tokens ? " 次执行异常（CLI 未能启动，tokens=0），项目已暂停" : " 次执行未通过，项目已暂停");
  ordered_json detail{{"type", "retry_exhausted"},
                      {"feature_id", result.attempted_feature_id},
                      {"retries", count},
                      {"max_retries", limit},
                      {"summary", result.summary}};
  const fs::path project_dir = state->project_dir();
  auto save = [project_dir, message, detail] { dev_data::save_pause_reason(project_dir, message, detail); };
  co_await http::run_blocking(save);
  emit_type(project_id, "retry_exhausted",
            ordered_json{{"feature_id", result.attempted_feature_id},
                         {"retries", count},
                         {"max_retries", limit},
                         {"summary", result.summary},
                         {"message", message}});
  _emit(project_id, status_event(RunStatus::paused));
  orchestrator_log()->warn("{}", message);
  co_return FailureCount{count, last, true};
}

// ---- Control ----

void Orchestrator::pause_project(const std::string& project_id) {
  std::shared_ptr<ProjectState> state = find_project(project_id);
  if (!state) return;
  RunStatus status = state->run_status();
  if (status != RunStatus::running && status != RunStatus::initializing) return;
  state->set_status(RunStatus::paused);
  _emit(project_id, status_event(RunStatus::paused));
  // Every live runner of the run (the agents of a parallel run, each one).
  bool interrupted = false;
  for (const auto& runner : cli_task_manager().get_task_info(project_id, "dev").live_runners()) {
    auto cli = std::dynamic_pointer_cast<CLIAgentRunner>(runner);
    if (cli && cli->is_process_alive() && cli->_interrupt_for_pause()) interrupted = true;
  }
  if (!interrupted) orchestrator_log()->warn("pause_project: runner interrupt unavailable, 等待协作式暂停");
}

http::Task<void> Orchestrator::force_stop(std::string project_id, std::string reason) {
  std::shared_ptr<ProjectState> state = find_project(project_id);
  if (!state) co_return;
  ordered_json feature_id = state->current_feature_id();
  state->set_status(RunStatus::stopped);
  // The project's running build, lint and test commands end too (within the slots' cancel
  // wait), so the run leaves its verification instead of outliving the stop.
  if (!state->project_dir().empty()) end_verification_commands(state->project_dir());
  CliTaskSlot slot = cli_task_manager().get_task_info(project_id, "dev");
  for (const auto& runner : slot.live_runners())
    if (auto cli = std::dynamic_pointer_cast<CLIAgentRunner>(runner)) cli->_resume_event.set();
  if (slot.fix_runner) {
    std::shared_ptr<AgentRunner> fix_runner = slot.fix_runner;
    auto kill = [fix_runner] { fix_runner->_kill_process_tree(); };
    co_await http::run_blocking(kill);
  }
  for (std::string_view type : FORCE_STOP_SLOT_TYPES) {
    std::string task_type(type);
    if (!cli_task_manager().has_running_task(project_id, task_type)) continue;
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
  auto clear_locks = [project_dir] {
    try {
      FeatureLock(project_dir).cleanup_all_locks();
    } catch (const std::exception& e) {
      orchestrator_log()->warn("清理 feature 锁失败: {}", e.what());
    }
  };
  if (!project_dir.empty()) co_await http::run_blocking(clear_locks);
  if (!feature_id.is_null())
    emit_type(project_id, "force_stop", ordered_json{{"feature_id", feature_id}, {"reason", reason}});
  emit_type(project_id, "execution_cancelled",
            ordered_json{{"status", "stopped"},
                         {"reason", reason.empty() ? std::string("manual") : reason},
                         {"message", "用户已停止项目执行"},
                         {"source", "dev"}});
  _emit(project_id, status_event(RunStatus::stopped));
}

bool Orchestrator::resume_in_place(const std::string& project_id) {
  std::shared_ptr<ProjectState> state = find_project(project_id);
  if (!state || state->run_status() != RunStatus::paused) return false;
  // Every agent that waits on its live child goes on (a parallel run has several).
  std::vector<std::shared_ptr<CLIAgentRunner>> alive;
  for (const auto& runner : cli_task_manager().get_task_info(project_id, "dev").live_runners())
    if (auto cli = std::dynamic_pointer_cast<CLIAgentRunner>(runner); cli && cli->is_process_alive()) alive.push_back(cli);
  if (alive.empty()) return false;
  state->set_status(RunStatus::running);
  _emit(project_id, status_event(RunStatus::running));
  for (const auto& cli : alive) cli->_resume_event.set();
  return true;
}

bool Orchestrator::resume_held_run(const std::string& project_id) {
  std::shared_ptr<ProjectState> state = find_project(project_id);
  if (!state || state->run_status() != RunStatus::paused) return false;
  // Only the run of this state: another job in the slot is no paused run to go on with.
  if (!state->in_dev_slot() || !cli_task_manager().has_running_task(project_id, "dev")) return false;
  state->set_status(RunStatus::running);
  _emit(project_id, status_event(RunStatus::running));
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
  ordered_json progress = state->get_progress();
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
  return tail_jsonl_file(state->project_dir() / ".kelvory" / "agent.log", lines);
}

CodingProviders coding_providers(const fs::path& project_dir) {
  ProjectConfig project_config(project_dir);
  return CodingProviders{project_config.get_effective_provider_instance_id("coding"),
                         project_config.get_fallback_provider_ids("coding")};
}

RunStartSettings read_run_start_settings(const fs::path& project_dir) {
  std::error_code ec;
  const fs::path feature_list = task_lists::list_path(project_dir, task_lists::TaskList::feature);
  return RunStartSettings{coding_providers(project_dir), fs::exists(feature_list, ec)};
}

RunLimits run_limits(const fs::path& project_dir) {
  ProjectConfig project_config(project_dir);
  return RunLimits{project_config.get_effective_max_sessions(config().max_sessions()),
                   project_config.get_effective_max_retries_per_feature(config().max_retries_per_feature())};
}

RunStatus finished_run_status(const ordered_json& progress) {
  const int64_t passed = progress.value("feature_done", int64_t{0});
  const int64_t failed = progress.value("feature_failed", int64_t{0});
  return passed == 0 && failed > 0 ? RunStatus::failed : RunStatus::completed;
}

std::string finished_run_message(const ordered_json& progress) {
  const int64_t passed = progress.value("feature_done", int64_t{0});
  const int64_t failed = progress.value("feature_failed", int64_t{0});
  const std::string counts = std::to_string(passed) + " 个任务通过，" + std::to_string(failed) + " 个任务失败";
  if (finished_run_status(progress) == RunStatus::failed) return "开发执行失败：" + counts;
  if (failed == 0) return "所有任务已完成";
  return "所有任务已处理：" + counts;
}

std::string failed_run_message(const std::string& error) { return "开发执行失败: " + error; }

Orchestrator& orchestrator() { return process_object<Orchestrator>(); }

}  // namespace quorvanel
