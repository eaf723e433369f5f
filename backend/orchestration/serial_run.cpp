/*
 * Codes a project one task per session, from the claim of its run slot to the clean-up.
 * start_project wraps run_serial in a closure for the shared start routine; run_serial readies
 * settings, orphaned tasks, feature list and metadata, then hands its session context to
 * _coding_loop. The loop, the milestone pass and the clean-up tell each other the outcome through
 * the shared ProjectState (status, stop request, passed milestones), not through return values.
 * Failures travel as exceptions up to run_serial, which turns each into a final status. Reads and
 * writes of project files go through run_blocking, so the event loop is not held up.
 */
#include "backend/orchestration/serial_run.h"

#include <set>
#include <utility>

#include "backend/agents/cli_api_error.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/stores/project_meta.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/dev_data.h"
#include "backend/orchestration/event_bus.h"
#include "backend/orchestration/post_coder_pipeline.h"
#include "backend/orchestration/run_services.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

const NamedLogger serial_run_log{"orchestrator"};

// Ends a serial run that failed after its events went out (initializer, its gate, contracts).
struct SerialRunFailed {};

}  // namespace

// ---- Start ----

http::Task<StartOutcome> SerialRun::start_project(std::string project_id, fs::path project_dir,
                                                     std::string user_prompt, std::string mode,
                                                     std::shared_ptr<RunReadySignal> ready) {
  // Prompt and mode are captured by value because start_project returns while the run goes on.
  // `this` is captured as a bare pointer, so the SerialRun must outlive the run.
  auto run = [this, user_prompt, mode](CliJob job, std::shared_ptr<ProjectState> state, std::string entry_id) {
    return run_serial(std::move(job), std::move(state), std::move(entry_id), user_prompt, mode);
  };
  co_return co_await services_._start_dev_run(std::move(project_id), std::move(project_dir), std::move(ready), true,
                                    "初始化中...", std::move(run));
}

// The handlers below do not rethrow, so success, cancellation and failure all reach the same two
// clean-up calls at the end.
http::Task<void> SerialRun::run_serial(CliJob job, std::shared_ptr<ProjectState> state, std::string entry_id,
                                          std::string user_prompt, std::string mode) {
  const std::string project_id = state->project_id();
  const fs::path project_dir = state->project_dir();
  const fs::path feature_list = task_lists::list_path(project_dir, task_lists::TaskList::feature);
  try {
    SessionContext ctx = services_.session_context(job, state);
    auto read_settings = [project_dir] { return read_run_start_settings(project_dir); };
    RunStartSettings settings = co_await http::run_blocking(read_settings);
    // A verdict an earlier run never gave (the backend stopped mid-verification) is given up:
    // such tasks are picked again.
    auto requeue = [feature_list] { requeue_orphaned_verifications(feature_list); };
    co_await http::run_blocking(requeue);
    ctx.provider_id = settings.coding.provider;
    ctx.fallback_provider_ids = settings.coding.fallbacks;
    // Number of the first coding session. The initializer phase counts as session 1, so coding
    // starts at 2 after it and at 1 on a project that was already initialized.
    int64_t first_session = 1;

    if (!settings.initialized) {
      bool initialized = co_await services_._run_initializer_phase(job, state, ctx, user_prompt, mode, false);
      if (!initialized) throw SerialRunFailed{};  // to the clean-up: the events are out
      first_session = 2;
    }
    if (!co_await services_._ensure_run_meta(job, state)) throw SerialRunFailed{};

    co_await _coding_loop(job, state, ctx, first_session, false);
  } catch (const http::Cancelled&) {
    services_._end_cancelled(state, "开发任务执行被取消");
  } catch (const CLIAPIError& e) {
    services_._end_api_error(state, e);
  } catch (const SerialRunFailed&) {
    // SerialRunFailed has no std::exception base, so the clause below would not catch it; without
    // this one it would leave the coroutine before the clean-up. Only the status is set here.
    state->set_status(RunStatus::failed);
  } catch (const std::exception& e) {
    services_._end_error(state, job, e.what(), "开发任务执行被取消");
  }
  services_._finish_dev_run(entry_id, state);
  cli_task_manager().cleanup_task(job);
}

// A `break` that leaves the status at running means no verdict yet: the block after the loop then
// reads the progress again and decides between finished, finished with blocked tasks, and paused.
// A status set before the break is kept as it is.
http::Task<void> SerialRun::_coding_loop(CliJob job, std::shared_ptr<ProjectState> state, SessionContext ctx,
                                            int64_t first_session, bool resume) {
  const std::string project_id = state->project_id();
  const fs::path project_dir = state->project_dir();
  const fs::path feature_list = task_lists::list_path(project_dir, task_lists::TaskList::feature);
  // An empty list counts as done (0 >= 0). The check at the top of the loop therefore also asks
  // for a total above 0, so that an empty list does not end the run before its first session.
  auto done_with = [](const ordered_json& progress) {
    return progress["done"].get<int64_t>() >= progress["total"].get<int64_t>();
  };
  auto progress_of = [project_dir] { return project_progress(project_dir); };

  state->set_status(RunStatus::running);
  services_.bus()._emit(project_id, run_status_event(RunStatus::running));
  services_.bus().reset_replay(project_id);
  // The old pause reason must go before the milestone pass, which may save a new one; clearing it
  // afterwards would erase the reason for the current pause.
  auto clear_reason = [project_dir] { dev_data::clear_pause_reason(project_dir); };
  co_await http::run_blocking(clear_reason);
  co_await _startup_milestone_pass(project_id, project_dir, state, job);
  // Cancellation leaves by exception to the handler of the calling run, so the final status event
  // at the end of this method is not sent from here.
  if (job.should_stop()) throw http::Cancelled();
  auto read_limits = [project_dir] { return run_limits(project_dir); };
  RunLimits limits = co_await http::run_blocking(read_limits);
  RunServices::RoundOptions round_options{.task_file = feature_list,
                             .enable_ai_eval = !resume,
                             .enable_cross_review = !resume,
                             .enable_milestone_check = true,
                             .full_session_end = true};

  // One below the first number, because the loop increments before use: with first_session 2 this
  // starts at 1 and the first pass runs session 2.
  int64_t session = first_session - 1;
  int64_t no_progress = 0;
  // The resumed run left because its session found no task it could take.
  bool nothing_to_take = false;
  RunServices::FailureCount failures;
  for (;;) {
    ++session;
    // max_sessions caps sessions in a row without an accepted task, not the sessions of the run.
    // With a cap of 5, five fruitless sessions run and the sixth pass pauses; one accepted task
    // starts the count again.
    if (no_progress >= limits.max_sessions) {
      co_await services_._pause_for_no_progress(state, no_progress, limits.max_sessions);
      break;
    }
    if (job.should_stop()) throw http::Cancelled();
    if (state->stop_requested()) {
      // The resume-coding run leaves without an event here: the final status event follows.
      if (!resume) services_.bus()._emit(project_id, run_status_event(state->run_status()));
      break;
    }
    state->set_current_session(session);
    ordered_json progress = co_await http::run_blocking(progress_of);
    services_.emit_type(project_id, "session_start", ordered_json{{"session", session}});
    if (progress["total"].get<int64_t>() > 0 && done_with(progress)) {
      end_run_finished(*state, progress);
      services_.bus()._emit(project_id, run_status_event(state->run_status()));
      break;
    }
    // A copy, so the worker thread below does not touch the shared state.
    auto passed = state->passed_milestone_domains();
    auto active_of = [project_dir, passed]() -> std::optional<std::string> {
      auto milestone = get_active_milestone(project_dir, passed);
      if (!milestone || !milestone->contains("domain") || !(*milestone)["domain"].is_string()) return std::nullopt;
      return (*milestone)["domain"].get<std::string>();
    };
    ctx.active_milestone_domain = co_await http::run_blocking(active_of);

    RunServices::SessionRound round = co_await services_._session_round(job, state, ctx, session, round_options);
    const SessionResult& result = round.result;
    const ordered_json& accepted = round.accepted;

    if (!resume) {
      // The serial run looks again right after the session, so a finished project leaves without
      // announcing another session. A resumed run notices at the top of its next pass, after that
      // pass's session_start event.
      progress = co_await http::run_blocking(progress_of);
      if (done_with(progress)) break;
    }
    // No tokens and nothing accepted: the session did no work. The run ends as blocked, ends as
    // resumed or pauses for want of a task; only a serial run whose session did attempt a task
    // goes on to the counters below.
    if (result.tokens_used == 0 && accepted.empty()) {
      // No task it could take, and what is left waits on failed tasks: the run has done what it
      // can, and ends as a finished one with those tasks counted as blocked (never a pause
      // that a resume would only repeat).
      if (result.attempted_feature_id.is_null() && !result.lock_conflict) {
        // A lock conflict is kept out of this case, since the tasks may be held by others rather
        // than waiting on failed ones.
        if (resume) progress = co_await http::run_blocking(progress_of);  // else read just above
        nothing_to_take = waiting_on_failed_only(progress);
        if (nothing_to_take) break;
      }
      if (resume) {
        serial_run_log()->debug("session {} of {} used no tokens and completed nothing: the resumed run ends",
                                  session, project_id);
        break;
      }
      serial_run_log()->warn("session {} of {} used no tokens and completed nothing", session, project_id);
      if (result.attempted_feature_id.is_null()) {
        std::string message = result.summary.empty() ? "没有可自动调度的任务，项目已暂停" : result.summary;
        state->set_status(RunStatus::paused);
        ordered_json detail{{"type", "no_executable_task"}, {"summary", result.summary}};
        auto save = [project_dir, message, detail] { dev_data::save_pause_reason(project_dir, message, detail); };
        // The reason is stored before the event goes out, so whoever reacts to the event can
        // already read it.
        co_await http::run_blocking(save);
        services_.emit_type(project_id, "retry_exhausted", ordered_json{{"message", message}, {"retries", 0}});
        break;
      }
    }
    no_progress = accepted.empty() ? no_progress + 1 : 0;
    // The count and the last failed id go in and come back in `failures`, which is how a streak of
    // failures is carried from one session to the next.
    failures = co_await services_._check_consecutive_failure(project_id, result, state, failures.count,
                                                   failures.last_failed_id, limits.max_retries, accepted);
    if (failures.pause) break;
  }
  if (state->run_status() == RunStatus::running) {
    ordered_json progress = co_await http::run_blocking(progress_of);
    if (done_with(progress)) {
      end_run_finished(*state, progress);
    } else if (nothing_to_take && waiting_on_failed_only(progress)) {
      // Checked again on fresh progress, because the list may have changed since the loop was
      // left. The number of waiting tasks goes along as the blocked count.
      end_run_finished(*state, progress, progress["feature_waiting_on_failed"].get<int64_t>());
    } else {
      state->set_status(RunStatus::paused);
    }
  }
  services_.bus()._emit(project_id, run_status_event(state->run_status()));
}

// ---- Start-up milestone pass ----

http::Task<void> SerialRun::_startup_milestone_pass(std::string project_id, fs::path project_dir,
                                                       std::shared_ptr<ProjectState> state, CliJob job) {
  const fs::path feature_list = task_lists::list_path(project_dir, task_lists::TaskList::feature);
  auto load = [feature_list] { return task_lists::load_features(feature_list); };
  // Read once: each round below works on this copy, and what moves the pass forward is the set of
  // passed domains, read anew every round.
  const ordered_json features = co_await http::run_blocking(load);
  // One check per milestone and pass: a milestone its check left triggered is blocked, and
  // checking it again at once would find it blocked again.
  std::set<std::string> checked;
  for (;;) {
    // Example: "auth" is triggered and checked. If it passed, it is in this set and the next
    // milestone comes up; if not, "auth" is returned again, is found in `checked`, and the run
    // pauses.
    std::set<std::string> passed = state->passed_milestone_domains();
    auto triggered_of = [project_dir, features, passed] { return get_triggered_milestone(project_dir, features, passed); };
    std::optional<ordered_json> milestone = co_await http::run_blocking(triggered_of);
    if (!milestone) co_return;
    ordered_json domain_value = milestone->value("domain", ordered_json());
    // A domain that is not a string is keyed by its dumped text, so the repeat check works for it
    // too. Milestones without a domain share one key.
    std::string domain = domain_value.is_string() ? domain_value.get<std::string>() : dump_line(domain_value);
    if (checked.count(domain)) {
      // The type is tested first because value() with a string default throws when the name is
      // present but not a string.
      std::string name = milestone->value("name", ordered_json()).is_string()
                             ? milestone->value("name", std::string())
                             : domain;
      std::string message = "里程碑 " + name + " 验收未通过（服务未能启动或门禁修复后仍未通过），项目已暂停";
      serial_run_log()->warn("{} ({})", message, project_id);
      state->set_status(RunStatus::paused);
      ordered_json detail{{"type", "milestone_blocked"}, {"milestone_domain", domain}, {"milestone_name", name}};
      auto save = [project_dir, message, detail] { dev_data::save_pause_reason(project_dir, message, detail); };
      co_await http::run_blocking(save);
      co_return;
    }
    // Recorded before the check, so each round either adds a new domain or ends the pass; the loop
    // cannot go round on one milestone.
    checked.insert(domain);
    // The engine's milestone work, as the pipeline asks for it (a hook set for tests replaces
    // the engine's own check).
    PipelineRunArgs args;
    args.project_id = project_id;
    args.project_dir = project_dir;
    args.job = job;
    co_await services_.host().validate_milestone(args, *milestone);
    if (state->stop_requested()) co_return;
  }
}

}  // namespace quorvanel
