/*
 * Carries out the steps that development runs share, from claiming a project's dev slot to
 * recording how the run ended. _start_dev_run reads files first, then claims the slot, registers a
 * fresh ProjectState and hands it to the run's own coroutine. The run works through that state:
 * session_context wires it to the event bus and stop checks, _session_round runs and verifies a
 * coding session, and the ending helpers set the status before sending events. RunStateRegistry
 * holds the current state per project, so an older run can tell that it was replaced. Slow work
 * leaves the coroutine, and a stop surfaces between steps as http::Cancelled.
 */
#include "backend/orchestration/run_services.h"

#include <algorithm>
#include <utility>

#include "backend/agents/agent_runner.h"
#include "backend/agents/cli_api_error.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/settings/project_init.h"
#include "backend/foundation/stores/error_store.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/coding_session.h"
#include "backend/orchestration/dev_data.h"
#include "backend/orchestration/engine_parts.h"
#include "backend/orchestration/event_bus.h"
#include "backend/orchestration/feature_lock.h"
#include "backend/orchestration/initializer.h"
#include "backend/orchestration/issue_writeback.h"
#include "backend/orchestration/post_coder_pipeline.h"
#include "backend/projects/task_queue_service.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/file_lock.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/trace_context.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

const NamedLogger run_services_log{"orchestrator"};


// A run whose engine was made without a part it needs fails with this text.
std::runtime_error engine_part_missing(const std::string& what) {
  return std::runtime_error(what + " " + ENGINE_PART_NOT_BUILT);
}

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
  // Gives null for an absent key. Together with the type checks below, a missing or wrongly typed
  // member leaves the default of SessionResult in place instead of throwing.
  const auto member = [&outcome](const char* key) -> const ordered_json* {
    auto it = outcome.find(key);
    return it == outcome.end() ? nullptr : &*it;
  };
  SessionResult result;
  // Only a JSON integer counts here: 1200 is taken, 1200.0 is ignored. The cost below accepts
  // either kind of number.
  if (auto* v = member("tokens_used"); v && v->is_number_integer()) result.tokens_used = v->get<int64_t>();
  if (auto* v = member("cost_usd"); v && v->is_number()) result.cost_usd = v->get<double>();
  if (auto* v = member("features_completed"); v && v->is_array()) result.features_completed = *v;
  if (auto* v = member("summary"); v && v->is_string()) result.summary = v->get<std::string>();
  if (auto* v = member("tool_calls"); v && v->is_array()) result.tool_calls = *v;
  // Copied without a type check, since ids are handled as JSON values throughout;
  // _check_consecutive_failure compares them with same_task_id.
  if (auto* v = member("attempted_feature_id")) result.attempted_feature_id = *v;
  const ordered_json* conflict = member("lock_conflict");
  // Anything but a literal true means no conflict. The flag matters later: a round lost to a lock
  // conflict is left out of the failure count.
  result.lock_conflict = conflict && conflict->is_boolean() && conflict->get<bool>();
  return result;
}

// The texts of a gate's issue list (entries that are not text as one-line JSON).
std::vector<std::string> gate_issue_texts(const ordered_json& issues) {
  // Anything but an array gives an empty list. For example, ["no tests", {"id": 3}] yields the
  // plain text followed by the object written out as JSON.
  std::vector<std::string> out;
  if (issues.is_array())
    for (const auto& issue : issues) out.push_back(issue.is_string() ? issue.get<std::string>() : dump_line(issue));
  return out;
}

// Stores the findings of a failed check as issue records, off the loop. Best effort: a
// failure is logged and the run goes on.
http::Task<void> record_check_issues(EventBus& bus, std::string project_id, fs::path project_dir,
                                     ValidationIssueInput input) {
  // The id, the folder and the findings are captured as copies because the work runs on another
  // thread. The bus is captured by reference and has to outlive the call.
  auto store = [&bus, project_id, project_dir, input] {
    _create_issues_from_validation_event(project_id, project_dir, bus, input);
  };
  try {
    co_await http::run_blocking(store);
  } catch (const http::Cancelled&) {
    // A cancellation has to reach the run and end it; treating it like a storage failure would let
    // a stopped run carry on.
    throw;
  } catch (const std::exception& e) {
    run_services_log()->warn("the issues of the failed {} check of {} were not stored: {}", input.stage, project_id,
                             e.what());
  }
}

}  // namespace

// ---- RunStateRegistry ----

std::shared_ptr<ProjectState> RunStateRegistry::register_project(std::shared_ptr<ProjectState> state) {
  if (!state) return state;
  std::lock_guard lock(mu_);
  // Replaces an earlier state of the same project. From here on superseded() is true for the run
  // that still holds the old one.
  projects_[state->project_id()] = state;
  return state;
}

std::shared_ptr<ProjectState> RunStateRegistry::ensure_project(const std::string& project_id, const fs::path& project_dir) {
  // find_project takes mu_ itself, so it is called before the lock below. The new state is also
  // built outside the lock, which keeps other projects from waiting on that work.
  if (auto held = find_project(project_id)) return held;
  auto fresh = make_project_state(project_id, project_dir);
  std::lock_guard lock(mu_);
  auto& slot = projects_[project_id];
  // Another thread may have registered a state since the first lookup. The slot is then kept and
  // the fresh state dropped, so both callers get the same object.
  if (!slot) slot = std::move(fresh);
  return slot;
}

// Hands out shared ownership: a state found here stays alive for its holder even if remove_project
// or a newer run drops it from the map.
std::shared_ptr<ProjectState> RunStateRegistry::find_project(const std::string& project_id) const {
  std::lock_guard lock(mu_);
  auto it = projects_.find(project_id);
  return it == projects_.end() ? nullptr : it->second;
}

// Only the map entry goes; a run that is still winding down keeps its own pointer. With nothing
// registered, superseded() is false for that run, so it still reports its end.
void RunStateRegistry::remove_project(const std::string& project_id) {
  std::lock_guard lock(mu_);
  projects_.erase(project_id);
}

// ---- RunServices ----

RunServices::RunServices(EventBus& bus, PipelineHost& host, ContractRegistryApi& contracts, RunStateRegistry& states,
                         PostCoderPipeline& pipeline, RunParts parts)
    : bus_(bus), host_(host), contracts_(contracts), states_(states), pipeline_(pipeline), parts_(std::move(parts)) {
  // Only the initializer gets its default here. An empty coding session or pipeline part is kept
  // empty and resolved at call time, in run_coding_session and _verify_session.
  if (!parts_.initializer) parts_.initializer = default_initializer;
}

// Wraps the payload in the type/data envelope. The data may be an object or a bare string, as the
// error events show.
void RunServices::emit_type(const std::string& project_id, const std::string& type, ordered_json data) const {
  bus_._emit(project_id, ordered_json{{"type", type}, {"data", std::move(data)}});
}

SessionResult RunServices::run_coding_session(const SessionContext& ctx) const {
  if (!parts_.coding_session) return default_coding_session(ctx);
  return parts_.coding_session(ctx);
}

// ---- Task-box entry ----

std::pair<std::string, bool> RunServices::_ensure_dev_execution_task(const std::string& project_id,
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
    run_services_log()->warn("_ensure_dev_execution_task failed for {}: {}", project_id, e.what());
    return {"", false};
  }
}

// Translates the run's final status into the task box's terms. Errors are only logged at debug
// level: the outcome already stands in the run state, and a task-box problem must not change it.
void RunServices::_finalize_dev_execution_task(const std::string& entry_id, RunStatus final_status,
                                                const std::string& message, bool needs_attention) {
  if (entry_id.empty()) return;
  // The run's own end message wins; the fixed text is used only when the run left none.
  auto said = [&message](const char* fallback) { return message.empty() ? std::string(fallback) : message; };
  try {
    switch (final_status) {
      case RunStatus::completed:
        // A completed run can still ask for attention, for example when some features failed or
        // were left unverified; finished_run_end makes that decision.
        task_queue().complete_task(entry_id, TaskCompletion{.status = needs_attention ? "needs_attention" : "success",
                                                            .message = said("所有任务已完成")});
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
        // A pause closes the entry too, but marks it resumable, which none of the other endings
        // does.
        task_queue().complete_task(entry_id,
                                   TaskCompletion{.status = "needs_attention", .message = said("已暂停"), .resumable = true});
        break;
      // Statuses that are not an ending, such as idle or initializing, leave the entry as it is.
      default:
        break;
    }
  } catch (const std::exception& e) {
    run_services_log()->debug("_finalize_dev_execution_task {} failed: {}", entry_id, e.what());
  }
}

// Compares the objects, not the ids: two runs of one project share the id but have separate
// states. A project with no registered state counts as not superseded.
bool RunStateRegistry::superseded(const std::shared_ptr<ProjectState>& state) const {
  std::shared_ptr<ProjectState> registered = find_project(state->project_id());
  return registered && registered != state;
}

void RunServices::_finish_dev_run(const std::string& entry_id, const std::shared_ptr<ProjectState>& state) {
  // Cleared before the check below, so a replaced run also gives up its slot mark.
  state->set_in_dev_slot(false);
  // create_or_get_task may have given the newer run the very same entry. Closing it here would
  // show that run as ended while it is still working.
  if (states_.superseded(state)) {
    run_services_log()->info("{}: a newer run took the place of the one that ended ({}); its task-box entry is left to it",
                             state->project_id(), state->status());
    return;
  }
  _finalize_dev_execution_task(entry_id, state->run_status(), state->end_message(), state->end_needs_attention());
}

// Starts a run in two stages: file work that can fail goes first, on a worker thread, and only
// then is the slot claimed. A refused start therefore leaves the registered state and the task box
// as they were. When a ready signal is given, both refusals report through it the same text that
// the returned outcome carries.
http::Task<StartOutcome> RunServices::_start_dev_run(std::string project_id, fs::path project_dir,
                                                      std::shared_ptr<RunReadySignal> ready, bool create_folders,
                                                      std::string entry_message, DevRun run) {
  // What the start needs of files, read before the slot is claimed: the fresh run state and
  // the project's name.
  struct Prepared {
    std::shared_ptr<ProjectState> state;
    std::string name;
  };
  // Everything is captured by value, since this runs on a worker thread.
  auto prepare = [project_id, project_dir, create_folders] {
    // Must come before check_run_stores, which returns without checking anything when the project
    // folder does not exist.
    if (create_folders) {
      fs::create_directories(project_dir);
      system_files::create_directories(SystemPath::data(project_dir));
    }
    check_run_stores(project_dir);
    // The id stands in for the name until the registry yields a non-empty text. The name is only
    // used for the task-box entry, so a registry that can't be read does not refuse the start.
    Prepared prepared{make_project_state(project_id, project_dir), project_id};
    try {
      if (auto entry = project_data::get_project(project_id)) {
        auto name = entry->find("name");
        if (name != entry->end() && name->is_string() && !name->get_ref<const std::string&>().empty())
          prepared.name = name->get<std::string>();
      }
    } catch (const std::exception& e) {
      run_services_log()->debug("the registry entry of {} was not read: {}", project_id, e.what());
    }
    return prepared;
  };
  Prepared prepared;
  try {
    // A refusal from check_run_stores also arrives here and becomes the text of the failed start,
    // before any slot is taken.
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
    // Registered before ready is set, so that whoever waits for the signal finds this run's state
    // and not that of the previous one.
    states_.register_project(state);
    trace_context::current().project_id = project_id;
    auto [entry_id, created] = _ensure_dev_execution_task(project_id, prepared.name);
    (void)created;
    if (!entry_id.empty()) {
      // The entry may be an existing one that create_or_get_task found, so its status and message
      // are brought up to date. A failure here costs only the display.
      try {
        task_queue().update_task(entry_id, TaskUpdate{.status = "running", .message = entry_message});
      } catch (const std::exception& e) {
        run_services_log()->debug("the task-box entry {} was not moved on: {}", entry_id, e.what());
      }
    }
    if (ready) ready->set(true);
    return run(std::move(job), state, entry_id);
  };
  // False means the project's dev slot is held by another job. The state prepared above is then
  // simply dropped, never having been registered.
  bool taken = cli_task_manager().run_background_task(project_id, "dev", begin);
  if (!taken) {
    run_services_log()->debug("{}: the dev slot is busy; the start is refused", project_id);
    if (ready) ready->set(false, DEV_SLOT_BUSY_MESSAGE);
    co_return StartOutcome{false, DEV_SLOT_BUSY_MESSAGE};
  }
  co_return StartOutcome{true, ""};
}

SessionContext RunServices::session_context(const CliJob& job, const std::shared_ptr<ProjectState>& state) const {
  SessionContext ctx;
  ctx.project_id = state->project_id();
  ctx.project_dir = state->project_dir();
  ctx.state = state;
  std::string project_id = state->project_id();
  // The callback captures this, so the RunServices object has to outlive every session that uses
  // the context.
  ctx.on_event = [this, project_id](const ordered_json& event) { bus_._emit(project_id, event); };
  // Two ways to stop: a request recorded on the run state, or cancellation of the slot's job. A
  // session ends on either, whereas the helpers below throw http::Cancelled for the job alone.
  ctx.should_stop = [state, job] { return state->stop_requested() || job.should_stop(); };
  // Ties the agent to the job as soon as it exists, which lets the task manager reach the agent
  // that is working for this slot.
  ctx.set_runner = [job](std::shared_ptr<AgentRunner> runner) { cli_task_manager().bind_runner(job, std::move(runner)); };
  return ctx;
}

// ---- What the runs share ----

http::Task<bool> RunServices::_ensure_run_meta(const CliJob& job, std::shared_ptr<ProjectState> state) {
  const fs::path project_dir = state->project_dir();
  // The architect may work for minutes: the run counts as initializing meanwhile, so a stop
  // reaches it. A stop (the slot cancelled) ends the architect's agent; a pause lets it finish.
  if (state->run_status() == RunStatus::idle) state->set_status(RunStatus::initializing);
  std::function<bool()> should_stop = [job] { return job.should_stop(); };
  auto ensure = [project_dir, should_stop] { return ensure_project_meta_exists(project_dir, std::nullopt, should_stop); };
  // The architect may run for minutes: a thread of its own, never a pool worker.
  const bool present = co_await http::run_on_own_thread(ensure);
  // Checked before the result is used: an architect cut short by a stop may leave no meta, and
  // that has to end as a cancellation, not as a failure.
  if (job.should_stop()) throw http::Cancelled();
  if (present) co_return true;
  const std::string& project_id = state->project_id();
  run_services_log()->error("{}: {}", project_id, RUN_META_MISSING_MESSAGE);
  state->set_status(RunStatus::failed);
  state->set_end_message(RUN_META_MISSING_MESSAGE);
  emit_type(project_id, "error", RUN_META_MISSING_MESSAGE);
  bus_._emit(project_id, run_status_event(RunStatus::failed));
  co_return false;
}

void RunServices::_end_cancelled(const std::shared_ptr<ProjectState>& state, const std::string& message) {
  // Set even for a replaced run, since this state belongs to that run alone; only the events are
  // shared with the newer one through the project id.
  state->set_status(RunStatus::stopped);
  // A run a newer one replaced winds down silently: its events would end the newer one's view.
  if (states_.superseded(state)) return;
  emit_type(state->project_id(), "execution_cancelled",
            ordered_json{{"status", "stopped"}, {"reason", "system_cancel"}, {"message", message}, {"source", "dev"}});
  bus_._emit(state->project_id(), run_status_event(RunStatus::stopped));
}

// Ends a run on a provider error. The end message carries the failure prefix, while the stored
// error and the event keep the raw text along with the type, the detail and whether it was
// retried.
void RunServices::_end_api_error(const std::shared_ptr<ProjectState>& state, const CLIAPIError& e) {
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
  bus_._emit(project_id, run_status_event(RunStatus::failed));
}

void RunServices::_end_error(const std::shared_ptr<ProjectState>& state, const CliJob& job, const std::string& error,
                              const std::string& cancel_message) {
  // An error that surfaces after a stop is taken as a result of the stop, for example an agent
  // killed halfway, so the run ends as stopped and not as failed.
  if (job.should_stop()) return _end_cancelled(state, cancel_message);
  state->set_status(RunStatus::failed);
  state->set_end_message(failed_run_message(error));
  emit_type(state->project_id(), "error", error);
  bus_._emit(state->project_id(), run_status_event(RunStatus::failed));
}

// Pauses a run whose rounds keep finishing nothing. With count 5 and cap 5 both numbers appear in
// the message and in the stored detail, and the event gives 5 as retries.
http::Task<void> RunServices::_pause_for_no_progress(std::shared_ptr<ProjectState> state, int64_t count, int64_t cap) {
  std::string message = "连续 " + std::to_string(count) + " 轮无任务完成，项目已暂停（安全上限 " +
                        std::to_string(cap) + "）";
  run_services_log()->warn("{}", message);
  state->set_status(RunStatus::paused);
  ordered_json detail{{"type", "no_progress_limit"}, {"consecutive_no_progress", count}, {"limit", cap}};
  fs::path project_dir = state->project_dir();
  auto save = [project_dir, message, detail] { dev_data::save_pause_reason(project_dir, message, detail); };
  // The reason is stored before the event goes out, so a listener that reacts by reading it finds
  // the current one.
  co_await http::run_blocking(save);
  emit_type(state->project_id(), "retry_exhausted", ordered_json{{"message", message}, {"retries", count}});
}

http::Task<PipelineOutcome> RunServices::_verify_session(CliJob job, PipelineInput input,
                                                          std::optional<std::string> provider_id) {
  // One co_await per statement: GCC mis-builds the frame of a conditional operator whose
  // branches both await (the result read afterwards is garbage).
  PipelineOutcome outcome;
  // A pipeline part given at construction replaces the built-in one entirely; the provider id and
  // the job are not passed to it.
  if (parts_.pipeline) {
    outcome = co_await parts_.pipeline(input);
    co_return outcome;
  }
  PipelineRunArgs args;
  args.project_id = input.project_id;
  args.project_dir = input.project_dir;
  args.state = input.state;
  // The pipeline takes the session as JSON. Only what the session claims to have done goes in;
  // tokens and cost are accounted for in _session_round.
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
  outcome = co_await pipeline_.run(std::move(args));
  co_return outcome;
}

// One full round: coding session, verification, bookkeeping, then the session_end event. The stop
// is checked after the session and again at the very end, and either check leaves by
// http::Cancelled, so a returned round was not stopped by then.
http::Task<RunServices::SessionRound> RunServices::_session_round(CliJob job, std::shared_ptr<ProjectState> state,
                                                                   SessionContext ctx, int64_t session,
                                                                   RoundOptions options) {
  const std::string project_id = state->project_id();
  const fs::path project_dir = state->project_dir();
  auto run_session = [this, ctx] { return run_coding_session(ctx); };
  SessionRound round;
  // A session can last long, so it gets a thread of its own instead of holding a pool worker.
  round.result = co_await http::run_on_own_thread(run_session);
  const SessionResult& result = round.result;
  // Added before the stop check, so the tokens of a session that was cut off still count towards
  // the run's total.
  state->add_tokens(result.tokens_used);
  if (job.should_stop()) throw http::Cancelled();

  PipelineInput input{project_id, project_dir, state, result, options.task_file};
  input.enable_ai_eval = options.enable_ai_eval;
  input.enable_cross_review = options.enable_cross_review;
  input.enable_milestone_check = options.enable_milestone_check;
  // The input was filled with a copy of the session result, so moving it away leaves round.result
  // intact for the lines below.
  PipelineOutcome verified = co_await _verify_session(job, std::move(input), ctx.provider_id);
  round.accepted = std::move(verified.accepted_completed_ids);

  int64_t tokens = result.tokens_used;
  auto count = [project_dir, tokens] { return dev_data::increment_session(project_dir, tokens); };
  ordered_json stats = co_await http::run_blocking(count);
  // If the stored statistics lack the number, the state keeps the one it has.
  state->set_total_sessions(stats.value("total_sessions", state->total_sessions()));
  ordered_json end{{"session", session}, {"tokens_used", result.tokens_used}};
  if (options.full_session_end) {
    end["cost_usd"] = result.cost_usd;
    end["total_tokens"] = state->total_tokens();
    end["total_sessions"] = state->total_sessions();
  }
  // These are the ids that verification accepted, not those the session claimed. If a session
  // reports features 4 and 5 and only 4 passes, the event lists 4.
  end["features_completed"] = round.accepted;
  emit_type(project_id, "session_end", std::move(end));
  // Placed after the event, so a stop that came during verification does not swallow the figures
  // of a finished session.
  if (job.should_stop()) throw http::Cancelled();
  co_return round;
}


// Steps of a run on a project without a feature list: the initializer, then the stage gate's
// check of its output and the output contracts of its files. Every way out but an exception
// has its events out; false leaves the status failed.
http::Task<bool> RunServices::_run_initializer_phase(const CliJob& job, std::shared_ptr<ProjectState> state,
                                                      const SessionContext& ctx, std::string user_prompt,
                                                      std::string mode, bool harness_origin) {
  const std::string project_id = state->project_id();
  const fs::path project_dir = state->project_dir();
  auto cancelled = [&] { return job.should_stop(); };
  auto set_and_emit = [&](RunStatus status) {
    state->set_status(status);
    bus_._emit(project_id, run_status_event(status));
  };
  set_and_emit(RunStatus::initializing);
  // Copied out of parts_, so the closure that runs on the other thread holds what it needs without
  // going through this object.
  InitializerRun initializer = parts_.initializer;
  auto run_init = [initializer, ctx, user_prompt, mode]() -> ordered_json {
    if (!initializer) throw engine_part_missing("the initializer");
    return initializer(ctx, user_prompt, mode);
  };
  ordered_json init = co_await http::run_on_own_thread(run_init);
  // An absent key falls back to the default: no token count means 0, and below, no success flag
  // means the initializer failed.
  int64_t init_tokens = init.value("tokens_used", int64_t{0});
  state->add_tokens(init_tokens);
  // The initializer takes up session number 1 of the run.
  state->set_current_session(1);
  // Comes before the success check, so an initializer that was interrupted ends the run as
  // cancelled, not as failed.
  if (cancelled()) throw http::Cancelled();
  if (!init.value("success", false)) {
    state->set_end_message(failed_run_message("项目初始化未成功"));
    set_and_emit(RunStatus::failed);
    co_return false;
  }
  ordered_json validation_start{{"stage", "after_initializer"}};
  if (harness_origin) validation_start["origin"] = "harness";
  emit_type(project_id, "validation_start", std::move(validation_start));
  ordered_json gate = co_await host_.stage_gate().verify_after_initializer(project_dir);
  if (!gate.value("passed", false)) {
    // Passes on only the name, the result and the issues of each check, with defaults for what is
    // absent. The same list goes into the event and into the stored issue records.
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
    co_await record_check_issues(bus_, project_id, project_dir, std::move(findings));
    state->set_end_message(failed_run_message("初始化后的检查未通过"));
    set_and_emit(RunStatus::failed);
    co_return false;
  }
  ContractRegistryApi* registry = &contracts_;
  // A pointer to the registry is captured instead of this, and the folder as a copy, because the
  // validation runs on a worker thread.
  auto check_contracts = [registry, project_dir] { return registry->validate_after_skill(project_dir, "initializer"); };
  std::map<std::string, ordered_json> contracts = co_await http::run_blocking(check_contracts);
  // The first failing file ends the phase: if both break their contract, only feature-list.json is
  // reported. A file without a result is skipped, while a result that lacks its passed flag counts
  // as failed.
  for (const char* file : {"feature-list.json", "project-meta.json"}) {
    auto it = contracts.find(file);
    if (it == contracts.end() || it->second.value("passed", false)) continue;
    // Reshapes the registry's violations for the event and the issue records, renaming rule_id to
    // rule. Anything but an array becomes an empty list.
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
    co_await record_check_issues(bus_, project_id, project_dir, std::move(findings));
    state->set_end_message(failed_run_message(std::string(file) + " 未通过文件契约检查"));
    set_and_emit(RunStatus::failed);
    co_return false;
  }
  // Sent only once both the gate and the file contracts have passed. The status is still
  // initializing at this point; moving it on is up to the caller.
  emit_type(project_id, "validation_passed", ordered_json{{"stage", "after_initializer"}});
  emit_type(project_id, "init_complete", ordered_json{{"tokens_used", init_tokens}});
  co_return true;
}

// Counts failures in a row on one feature and pauses the run at the limit. With a limit of 3,
// feature 7 failing three times gives 1, 2, 3 and then the pause; if feature 8 fails after the
// second, the count restarts at 1. The caller keeps the returned count and id and passes them back
// next round. The arguments are references read even after the co_await, so they must live until
// the task is done.
http::Task<RunServices::FailureCount> RunServices::_check_consecutive_failure(
    const std::string& project_id, const SessionResult& result, const std::shared_ptr<ProjectState>& state,
    int64_t count, const ordered_json& last_failed_id, int64_t max_retries,
    const std::optional<ordered_json>& accepted_ids) {
  // When verification supplied its list, that list decides, even if empty: a session that claims
  // feature 4 while nothing was accepted made no progress.
  bool progress = accepted_ids ? !accepted_ids->empty() : !result.features_completed.empty();
  if (progress) co_return FailureCount{0, nullptr, false};
  // Nothing was attempted, or another agent held the feature. Such a round says nothing about the
  // feature, so the count is neither raised nor reset.
  if (result.attempted_feature_id.is_null() || result.lock_conflict) co_return FailureCount{count, last_failed_id, false};
  bool zero_tokens = result.tokens_used == 0;
  // Zero tokens are taken to mean that the CLI never started, where more tries seldom help. The
  // limit is then 3 at most: a setting of 5 becomes 3, a setting of 2 stays 2.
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
  // Here and in the event, max_retries holds the limit that was applied, which may be lower than
  // the configured one.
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
  bus_._emit(project_id, run_status_event(RunStatus::paused));
  run_services_log()->warn("{}", message);
  co_return FailureCount{count, last, true};
}

// Builds the configuration anew on each call, so a change of provider settings is seen the next
// time this is asked.
CodingProviders coding_providers(const fs::path& project_dir) {
  ProjectConfig project_config(project_dir);
  return CodingProviders{project_config.get_effective_provider_instance_id("coding"),
                         project_config.get_fallback_provider_ids("coding")};
}

RunStartSettings read_run_start_settings(const fs::path& project_dir) {
  std::error_code ec;
  const fs::path feature_list = task_lists::list_path(project_dir, task_lists::TaskList::feature);
  // The error_code overload makes a path that can't be examined count as no feature list, instead
  // of throwing.
  return RunStartSettings{coding_providers(project_dir), fs::exists(feature_list, ec)};
}

// The global settings are handed to the project's configuration, which works out the limits that
// apply to this project.
RunLimits run_limits(const fs::path& project_dir) {
  ProjectConfig project_config(project_dir);
  return RunLimits{project_config.get_effective_max_sessions(config().max_sessions()),
                   project_config.get_effective_max_retries_per_feature(config().max_retries_per_feature())};
}

// Decides how a run that went through its list is reported. With 5 done, 1 of them unverified, and
// 2 failed, it counts 4 passed, 2 failed and 1 unverified; the run needs attention but is not
// failed. Blocked and unverified counts are named only when above zero.
FinishedRunEnd finished_run_end(const ordered_json& progress, const std::vector<std::string>& failed_milestones,
                                int64_t blocked) {
  const int64_t unverified = progress.value("feature_unverified", int64_t{0});
  // Unverified features are included in feature_done, so they are taken out to leave those that
  // really passed.
  const int64_t passed = progress.value("feature_done", int64_t{0}) - unverified;
  const int64_t failed = progress.value("feature_failed", int64_t{0});
  std::string counts = std::to_string(passed) + " 个任务通过，" + std::to_string(failed) + " 个任务失败";
  if (blocked > 0) counts += "，" + std::to_string(blocked) + " 个任务被阻塞";
  if (unverified > 0) counts += "，" + std::to_string(unverified) + " 个任务未经验证";
  std::string milestones;
  for (const auto& name : failed_milestones) milestones += (milestones.empty() ? "" : "、") + name;
  if (!milestones.empty()) counts += "；里程碑 " + milestones + " 验收未通过";
  FinishedRunEnd end;
  end.needs_attention = failed > 0 || blocked > 0 || unverified > 0 || !milestones.empty();
  // The run as a whole fails only if nothing passed and something failed. Unverified work does not
  // prevent that: 1 done but unverified plus 1 failed gives 0 passed, hence a failed run.
  if (passed == 0 && failed > 0) {
    end.status = RunStatus::failed;
    end.message = "开发执行失败：" + counts;
  } else if (!end.needs_attention) {
    end.message = "所有任务已完成";
  } else {
    end.message = "所有任务已处理：" + counts;
  }
  return end;
}

// Writes the verdict to the state, from where _finish_dev_run later carries it to the task-box
// entry.
void end_run_finished(ProjectState& state, const ordered_json& progress, int64_t blocked) {
  FinishedRunEnd end = finished_run_end(progress, state.failed_milestones(), blocked);
  state.set_status(end.status);
  state.set_end_message(std::move(end.message), end.needs_attention);
}

void check_run_stores(const fs::path& project_dir) {
  std::error_code ec;
  if (!fs::is_directory(project_dir, ec)) return;  // nothing is made for a folder that is gone
  try {
    // Probes the lock and the statistics file now, so that a store that can't be used refuses the
    // start instead of breaking a run already under way.
    FeatureLock(project_dir).check_usable();
    dev_data::check_stats_writable(project_dir);
    // The task lists the run reads and writes, and their lock files: one that leads out of the
    // project refuses the start here, not the run once it is reported started.
    for (task_lists::TaskList list : {task_lists::TaskList::feature, task_lists::TaskList::issue, task_lists::TaskList::bug}) {
      const SystemPath file = task_lists::list_file(project_dir, list);
      (void)file.resolved();
      (void)system_files::lock_file_of(file).resolved();
    }
  } catch (const ServiceError&) {
    // These already carry their own error kind and go through unchanged; only a lock timeout is
    // turned into a conflict below.
    throw;
  } catch (const LockTimeoutError& e) {
    throw ConflictError(e.what());
  }
}

// True when every feature not yet done is waiting on a failed one, so no more can be picked up.
// With 10 in total and 7 done, 3 waiting gives true; with 6 done, 3 waiting gives false, as one
// feature is still open. With none waiting it is false, even on a finished list.
bool waiting_on_failed_only(const ordered_json& progress) {
  const int64_t waiting = progress.value("feature_waiting_on_failed", int64_t{0});
  return waiting > 0 && waiting == progress.value("total", int64_t{0}) - progress.value("done", int64_t{0});
}

std::string failed_run_message(const std::string& error) { return "开发执行失败: " + error; }

// The data is the bare status name, not an object. Sending the event does not change the run
// state, so callers set the status themselves first.
ordered_json run_status_event(RunStatus status) {
  return ordered_json{{"type", "status"}, {"data", std::string(run_status_name(status))}};
}

}  // namespace quorvanel
