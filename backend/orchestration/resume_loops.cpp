/*
 * Drives two kinds of resumed work on a project: the coding loop, continued from the present task
 * list, and a queue of issue fixes worked through one issue at a time. Both run as a job of the
 * task manager and report through run states and bus events. An issue fix takes its steps in a
 * fixed order: choose the run state, find the target, block the other tasks, loop over sessions,
 * settle the issues if cancelled or failed, unblock. The ids of the blocked tasks travel in the
 * run object from the claim to the unblock. File work goes through http::run_blocking, with an
 * inline fallback for the unblock, and the waiting call learns the end from two shared atomics
 * before it promotes the next issue.
 */
#include "backend/orchestration/resume_loops.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "backend/agents/cli_api_error.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/dev_data.h"
#include "backend/orchestration/event_bus.h"
#include "backend/orchestration/issue_writeback.h"
#include "backend/orchestration/post_coder_pipeline.h"
#include "backend/orchestration/run_services.h"
#include "backend/orchestration/serial_run.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Final for the issue-fix run: never selected again, so never blocked and unblocked.
bool issue_task_settled(const ordered_json& task) {
  // Passing outranks the status: a task whose `passes` is true is settled even when its status
  // still says "pending".
  if (task_lists::task_passes(task)) return true;
  const std::string status = task_lists::task_status(task);
  return status == "failed" || status == "wontfix" || status == "cancelled";
}

}  // namespace

std::optional<ordered_json> issue_fix_target(const fs::path& project_dir) {
  // The array order is the priority: an issue with status executing is returned before any fixing
  // one is looked up. With one fixing and one executing issue, the executing one wins.
  for (const char* status : {"executing", "fixing"}) {
    ordered_json issues = list_issues(project_dir, std::nullopt, std::string(status));
    if (issues.is_array() && !issues.empty()) return issues.front();
  }
  return std::nullopt;
}

IssueTaskBlock block_other_issue_tasks(const fs::path& project_dir, const std::string& issue_id) {
  IssueTaskBlock out;
  const fs::path path = task_lists::list_path(project_dir, task_lists::TaskList::issue);
  std::error_code ec;
  if (!fs::exists(path, ec)) return out;
  out.list_exists = true;
  task_lists::modify_list(path, [&](ordered_json& tasks) {
    // The results are reset inside the callback, so they describe one pass over the list; ids from
    // an earlier pass could otherwise remain if the callback were run again.
    out.target_task = nullptr;
    out.blocked_ids.clear();
    for (auto& task : tasks) {
      if (task_lists::task_belongs_to_issue(task, issue_id)) {
        // Only the first match is copied out; later tasks of the same issue still take the
        // `continue`, so none of the issue's own tasks is blocked.
        if (out.target_task.is_null()) out.target_task = task;
        continue;
      }
      // A task that was blocked beforehand is left out of blocked_ids, so the end of this run does
      // not release a block it did not make. With A pending, B blocked and C passed, all of other
      // issues, only A is blocked and recorded.
      if (issue_task_settled(task) || task_lists::task_status(task) == "blocked") continue;
      // The previous status is not kept anywhere: unblock_issue_tasks turns whatever it was into
      // pending.
      task["status"] = "blocked";
      // The id is stored in the same text form that unblock_issue_tasks compares, so both must
      // keep using task_id_text.
      out.blocked_ids.push_back(task_lists::task_id_text(task.value("id", ordered_json())));
    }
    // True only when a status was changed; copying out the target task alone does not count as a
    // change.
    return !out.blocked_ids.empty();
  });
  return out;
}

size_t unblock_issue_tasks(const fs::path& project_dir, const std::vector<std::string>& ids) {
  // A run that blocked nothing returns before the list is looked for or its lock is needed.
  if (ids.empty()) return 0;
  const fs::path path = task_lists::list_path(project_dir, task_lists::TaskList::issue);
  std::error_code ec;
  if (!fs::exists(path, ec)) return 0;
  size_t restored = 0;
  task_lists::modify_list(path, [&](ordered_json& tasks) {
    restored = 0;
    for (auto& task : tasks) {
      // Both conditions must hold: still blocked, and blocked by this run. For ids 4 and 7, where
      // 7 was cancelled in the meantime, only 4 becomes pending and the answer is 1.
      if (task_lists::task_status(task) != "blocked") continue;
      const std::string id = task_lists::task_id_text(task.value("id", ordered_json()));
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
      task["status"] = "pending";
      ++restored;
    }
    return restored > 0;
  });
  return restored;
}

bool issue_target_task_passed(const fs::path& project_dir, const std::string& issue_id) {
  const fs::path path = task_lists::list_path(project_dir, task_lists::TaskList::issue);
  // The first matching task alone decides, the same choice block_other_issue_tasks makes for
  // target_task. If the first has not passed and a second one has, the answer is false.
  for (const auto& task : task_lists::load_features(path))
    if (task_lists::task_belongs_to_issue(task, issue_id)) return task_lists::task_passes(task);
  return false;
}


// How an issue-fix run ended, for the call waiting for it.
struct ResumeRuns::IssueFixEnd {
  // Set by the guard in issue_fix_run and polled by resume_bug_fix.
  std::atomic<bool> done{false};
  // Written before `done`, so a reader that has seen `done` true reads the final value here. It
  // stays false if the run leaves by an exception before storing it.
  std::atomic<bool> stopped{false};
};

namespace {

const NamedLogger resume_log{"resume_loops"};

// The issues a task fixes: its `issue_ids`, or its `issue_id` alone when that list is empty;
// empty ids skipped.
std::vector<std::string> issues_of_task(const ordered_json& task) {
  std::vector<std::string> ids;
  // An issue without a task arrives here as a null target_task and yields no ids; value() further
  // down would throw on anything but an object.
  if (!task.is_object()) return ids;
  auto list = task.find("issue_ids");
  if (list != task.end() && list->is_array())
    for (const auto& id : *list)
      if (std::string text = task_lists::task_id_text(id); !text.empty()) ids.push_back(text);
  // The fallback also applies when the list holds nothing but empty ids. With issue_ids ["a", ""]
  // and issue_id "b" the result is just "a"; with issue_ids [""] it is "b".
  if (ids.empty())
    if (std::string text = task_lists::task_id_text(task.value("issue_id", ordered_json())); !text.empty())
      ids.push_back(text);
  return ids;
}

// One issue whose status a run changed: its id and title ("" when the issue is missing).
struct IssueChange {
  std::string id;
  std::string title;
};

std::vector<IssueChange> set_issue_statuses(const fs::path& project_dir, const std::vector<std::string>& ids,
                                            const std::string& status) {
  // Holds one entry per id, in the order given, including ids whose issue was not found, so
  // callers send an event for those as well. The updates are separate calls: if one throws, the
  // issues before it keep their new status and no change list is returned.
  std::vector<IssueChange> out;
  for (const auto& id : ids) {
    std::optional<ordered_json> record = update_issue(project_dir, id, ordered_json{{"status", status}});
    out.push_back(IssueChange{id, record ? text_field(*record, "title") : std::string()});
  }
  return out;
}

// Every issue with status executing or fixing gets `status`.
std::vector<IssueChange> settle_open_issues(const fs::path& project_dir, const std::string& status) {
  // All ids are gathered before the first update, so changing a status cannot affect what the
  // second listing finds. The selection covers the whole project, not just the issue a run was
  // fixing.
  std::vector<std::string> ids;
  for (const char* open : {"executing", "fixing"})
    for (const auto& issue : list_issues(project_dir, std::nullopt, std::string(open)))
      ids.push_back(task_lists::task_id_text(issue.value("id", ordered_json())));
  return set_issue_statuses(project_dir, ids, status);
}

}  // namespace

// ---- resume-coding ----

http::Task<StartOutcome> ResumeRuns::resume_coding(std::string project_id, fs::path project_dir,
                                                        std::shared_ptr<RunReadySignal> ready) {
  // The callback captures `this`, so this object has to outlive the run it starts.
  auto run = [this](CliJob job, std::shared_ptr<ProjectState> state, std::string entry_id) {
    return resume_coding_run(std::move(job), std::move(state), std::move(entry_id));
  };
  co_return co_await services_._start_dev_run(std::move(project_id), std::move(project_dir), std::move(ready), false,
                                             "执行中", std::move(run));
}

http::Task<void> ResumeRuns::resume_coding_run(CliJob job, std::shared_ptr<ProjectState> state,
                                                    std::string entry_id) {
  RunServices& e = services_;
  const fs::path project_dir = state->project_dir();
  try {
    SessionContext ctx = e.session_context(job, state);
    // A verdict an earlier run never gave (the backend stopped mid-verification) is given up,
    // as at the start of a serial run: such tasks are picked again.
    auto prepare = [project_dir] {
      // Has to happen before _coding_loop picks its tasks, and shares one blocking job with the
      // reading of the providers.
      requeue_orphaned_verifications(task_lists::list_path(project_dir, task_lists::TaskList::feature));
      return coding_providers(project_dir);
    };
    CodingProviders providers = co_await http::run_blocking(prepare);
    ctx.provider_id = providers.provider;
    ctx.fallback_provider_ids = providers.fallbacks;
    // When _ensure_run_meta answers false the loop is skipped without an error, and the closing
    // calls below still run.
    if (co_await e._ensure_run_meta(job, state)) co_await serial_._coding_loop(job, state, ctx, 1, true);
  } catch (const http::Cancelled&) {
    // The specific handlers stand ahead of std::exception, which would otherwise catch any type
    // derived from it first.
    e._end_cancelled(state, RESUME_CODING_CANCELLED_MESSAGE);
  } catch (const CLIAPIError& err) {
    e._end_api_error(state, err);
  } catch (const std::exception& err) {
    e._end_error(state, job, err.what(), RESUME_CODING_CANCELLED_MESSAGE);
  }
  // Placed after the handlers so that a normal, a cancelled and a failed run all close their entry
  // and clean up the job.
  e._finish_dev_run(entry_id, state);
  cli_task_manager().cleanup_task(job);
}

// ---- issue-fix ----

http::Task<void> ResumeRuns::resume_bug_fix(std::string project_id, fs::path project_dir) {
  RunServices& e = services_;
  std::shared_ptr<ProjectState> state = e.states().find_project(project_id);
  if (!state) {
    auto ensure = [&e, project_id, project_dir] { return e.states().ensure_project(project_id, project_dir); };
    // Registering a project is left to the blocking pool and happens only when no state was found.
    state = co_await http::run_blocking(ensure);
  }
  // Shared ownership, because the waiting call and the background run each hold it and neither
  // depends on the other's frame still existing.
  auto end = std::make_shared<IssueFixEnd>();
  auto run = [this, state, end](CliJob job) { return issue_fix_run(std::move(job), state, end); };
  // A refusal also skips the promotion below, so no queued issue is marked executing while another
  // run holds the slot.
  if (!cli_task_manager().run_background_task(project_id, "issue-fix", run)) {
    resume_log()->debug("resume_bug_fix {}: the issue-fix slot is busy", project_id);
    co_return;
  }
  while (!end->done.load()) co_await http::sleep_for(std::chrono::milliseconds(50));

  // A stopped run ends the queue: the stop sets the queued issues back itself, and promoting
  // one here first would start the next fix the user just stopped.
  if (end->stopped.load()) {
    resume_log()->info("resume_bug_fix {}: the run was stopped; no queued issue is started", project_id);
    co_return;
  }
  // Finding the queued issue and marking it executing are done in one blocking job. An empty queue
  // gives nullopt.
  auto promote = [project_dir]() -> std::optional<ordered_json> {
    ordered_json queued = list_issues(project_dir, std::nullopt, std::string("queued_for_fix"));
    if (!queued.is_array() || queued.empty()) return std::nullopt;
    ordered_json issue = queued.front();
    std::string id = task_lists::task_id_text(issue.value("id", ordered_json()));
    // If the update finds no such issue, the copy read from the queue is returned unchanged and
    // the caller goes on with it.
    if (std::optional<ordered_json> updated = update_issue(project_dir, id, ordered_json{{"status", "executing"}}))
      issue = *updated;
    return issue;
  };
  std::optional<ordered_json> next;
  try {
    next = co_await http::run_blocking(promote);
  } catch (const std::exception& err) {
    // A failed promotion ends the chain here: no event is sent and no further run is spawned.
    resume_log()->warn("resume_bug_fix {}: the issue queue was not read: {}", project_id, err.what());
    co_return;
  }
  // Reached only with an empty queue, since a stopped run and a failed promotion have already
  // returned; this is where feature_resume is announced.
  if (!next) {
    e.bus()._emit(project_id, ordered_json{{"type", "feature_resume"}, {"data", ordered_json::object()}});
    co_return;
  }
  e.bus()._emit(project_id, ordered_json{{"type", "issue_update"},
                                   {"data",
                                    {{"issue_id", task_lists::task_id_text(next->value("id", ordered_json()))},
                                     {"status", "executing"},
                                     {"title", text_field(*next, "title")}}}});
  ordered_json issue = *next;
  // The next run works on tasks of the issue list, so the promoted issue needs one there before
  // the run starts.
  auto ensure_task = [project_dir, issue] { _ensure_issue_task_exists(project_dir, issue); };
  try {
    co_await http::run_blocking(ensure_task);
  } catch (const std::exception& err) {
    // Only logged: the next run is spawned all the same, and claim_issue copes with an issue that
    // has no task.
    resume_log()->warn("resume_bug_fix {}: the task of the next issue was not made: {}", project_id, err.what());
  }
  // Spawned rather than awaited, so this call can return as promised; awaiting would keep one
  // frame alive for each issue in the queue.
  http::spawn(resume_bug_fix(project_id, project_dir));
}

// One issue-fix run: its slot hold, the project's registered run state and the state it runs
// on (the same one unless a dev run held the slot at its start), the tasks it blocked.
struct ResumeRuns::IssueFixRun {
  CliJob job;
  EventBus& bus;
  std::shared_ptr<ProjectState> registered;
  std::shared_ptr<ProjectState> state;
  std::string project_id;
  fs::path project_dir;
  // See the header: beside a live dev run the run keeps a state of its own.
  bool shared = true;
  // Set only for a run with its own state, as the base for the tokens reported at the end.
  int64_t tokens_before = 0;
  // Empty until claim_issue has filled it, so a run that ends earlier has nothing to unblock.
  std::vector<std::string> blocked;

  // The status, with its event only when the run shares the registered state.
  void set_status(RunStatus status, bool emit) {
    state->set_status(status);
    if (emit && shared) bus._emit(project_id, run_status_event(status));
  }
  // With a shared state both sides are the same object. With an own state, a stop of the project
  // shows up only on the registered one.
  bool project_stopped() const { return state->stop_requested() || registered->stop_requested(); }
};

http::Task<void> ResumeRuns::issue_fix_run(CliJob job, std::shared_ptr<ProjectState> registered,
                                           std::shared_ptr<IssueFixEnd> end) {
  // Whatever ends this coroutine, the call waiting for it learns it.
  struct EndGuard {
    std::shared_ptr<IssueFixEnd> end;
    ~EndGuard() { end->done.store(true); }
  };
  // Declared ahead of the other locals, so it is destroyed after them: `done` turns true once
  // `stopped` is stored and cleanup_task has been called. It also covers an exception thrown by
  // the closing steps, after which the waiting loop would otherwise poll forever.
  EndGuard guard{end};
  const std::string project_id = registered->project_id();
  IssueFixRun run{job, services_.bus(), registered, registered, project_id, registered->project_dir()};
  // Decided once; a dev run that starts or ends later does not change which state this run uses.
  run.shared = !cli_task_manager().has_running_task(project_id, "dev");

  IssueFixEndKind how = IssueFixEndKind::normal;
  try {
    co_await begin_issue_fix(run);
    auto target_of = [project_dir = run.project_dir] { return issue_fix_target(project_dir); };
    std::optional<ordered_json> target = co_await http::run_blocking(target_of);
    if (!target) {
      resume_log()->info("issue-fix {}: no executing or fixing issue", project_id);
      run.set_status(RunStatus::completed, true);
    } else {
      // The claim must come before the sessions, because it takes the other issues' unfinished
      // tasks out of the selection.
      const std::string issue_id = co_await claim_issue(run, *target);
      co_await fix_issue_sessions(run, issue_id);
    }
  } catch (const http::Cancelled&) {
    how = IssueFixEndKind::cancelled;
  } catch (const CLIAPIError& err) {
    // `how` stays normal here, so settle_issue_fix is skipped and the open issues keep their
    // status, where issue_fix_target can find them again.
    services_._end_api_error(run.state, err);
  } catch (const std::exception& err) {
    // A stop may surface as some other exception; while the job is asked to stop, it counts as a
    // cancellation and not as a failure.
    if (job.should_stop()) {
      how = IssueFixEndKind::cancelled;
    } else {
      how = IssueFixEndKind::failed;
      run.state->set_status(RunStatus::failed);
      run.bus._emit(project_id, ordered_json{{"type", "error"}, {"data", err.what()}});
      run.bus._emit(project_id, run_status_event(RunStatus::failed));
    }
  }
  // A catch handler may not contain co_await, which is why the handlers only record `how` and the
  // settling is done here.
  if (how != IssueFixEndKind::normal) co_await settle_issue_fix(run, how);
  co_await unblock_after_issue_fix(run);
  // Only this run's share is added: an own state that began at 1200 tokens and ended at 1500 adds
  // 300. A shared state has counted them already.
  if (!run.shared) registered->add_tokens(run.state->total_tokens() - run.tokens_before);
  end->stopped.store(how == IssueFixEndKind::cancelled || job.should_stop());
  cli_task_manager().cleanup_task(job);
}

// The run's own state beside a dev run; the status running; on the shared state the replay
// buffer and the pause reason cleared.
http::Task<void> ResumeRuns::begin_issue_fix(IssueFixRun& run) {
  const std::string project_id = run.project_id;
  const fs::path project_dir = run.project_dir;
  // The own state has to be in place before the status is set, or "running" would land on the
  // state the dev run is using.
  if (!run.shared) {
    auto own = [project_id, project_dir] { return make_project_state(project_id, project_dir); };
    run.state = co_await http::run_blocking(own);
    run.tokens_before = run.state->total_tokens();
  }
  run.set_status(RunStatus::running, true);
  if (run.shared) {
    run.bus.reset_replay(project_id);
    auto clear_reason = [project_dir] { dev_data::clear_pause_reason(project_dir); };
    co_await http::run_blocking(clear_reason);
  }
}

// `issue_fix_start`, the other issue tasks blocked, and the issues the target task fixes
// marked executing with their `issue_update` events. Answers the issue's id.
http::Task<std::string> ResumeRuns::claim_issue(IssueFixRun& run, ordered_json target) {
  const std::string& project_id = run.project_id;
  const fs::path project_dir = run.project_dir;
  const std::string issue_id = task_lists::task_id_text(target.value("id", ordered_json()));
  run.bus._emit(project_id, ordered_json{{"type", "issue_fix_start"},
                                         {"origin", "harness"},
                                         {"data",
                                          {{"issue_id", issue_id},
                                           {"title", text_field(target, "title")},
                                           {"message", "[harness] Issue 修复开始执行"}}}});
  auto block = [project_dir, issue_id] { return block_other_issue_tasks(project_dir, issue_id); };
  IssueTaskBlock blocking = co_await http::run_blocking(block);
  // Stored before the issues are marked, so the tasks are released at the end even if the marking
  // throws.
  run.blocked = blocking.blocked_ids;
  // A task may fix several issues. With issue_ids ["i1", "i2"] and target i1, both are marked and
  // announced, while the returned id remains i1.
  std::vector<std::string> fixed = issues_of_task(blocking.target_task);
  auto mark = [project_dir, fixed] { return set_issue_statuses(project_dir, fixed, "executing"); };
  std::vector<IssueChange> marked = co_await http::run_blocking(mark);
  // An issue without a task leaves nothing to mark; one event still goes out for the target
  // itself.
  if (marked.empty()) marked.push_back(IssueChange{issue_id, text_field(target, "title")});
  for (const auto& change : marked)
    run.bus._emit(project_id,
                  ordered_json{{"type", "issue_update"},
                               {"data", {{"issue_id", change.id}, {"status", "executing"}, {"title", change.title}}}});
  co_return issue_id;
}

// The coding sessions on `issue-task-list.json` until the issue's first task passed, a cap
// pauses the run, a session does nothing or the project is stopped; then the final status.
http::Task<void> ResumeRuns::fix_issue_sessions(IssueFixRun& run, std::string issue_id) {
  RunServices& e = services_;
  const std::string project_id = run.project_id;
  const fs::path project_dir = run.project_dir;
  std::shared_ptr<ProjectState> state = run.state;
  SessionContext ctx = e.session_context(run.job, state);
  // Points the sessions at the issue list, the same file that round_options.task_file names below;
  // the two have to agree.
  ctx.feature_file_name = std::string(task_lists::file_name(task_lists::TaskList::issue));
  // The existing check is copied into the new one before being replaced, so the new check calls
  // the old one and not itself.
  if (!run.shared)
    ctx.should_stop = [base = ctx.should_stop, registered = run.registered] { return base() || registered->stop_requested(); };
  struct Limits {
    CodingProviders providers;
    RunLimits caps;
  };
  auto read_limits = [project_dir] { return Limits{coding_providers(project_dir), run_limits(project_dir)}; };
  // Read once before the loop, so the caps stay the same for the whole run.
  Limits limits = co_await http::run_blocking(read_limits);
  ctx.provider_id = limits.providers.provider;
  ctx.fallback_provider_ids = limits.providers.fallbacks;
  RunServices::RoundOptions round_options{.task_file = task_lists::list_path(project_dir, task_lists::TaskList::issue),
                                          .enable_ai_eval = false,
                                          .enable_cross_review = false,
                                          .enable_milestone_check = false,
                                          .full_session_end = false};
  auto target_passed = [project_dir, issue_id] { return issue_target_task_passed(project_dir, issue_id); };

  int64_t session = 0;
  // Counts sessions in a row that had nothing accepted, not sessions in total.
  int64_t no_progress = 0;
  RunServices::FailureCount failures;
  for (;;) {
    ++session;
    // With a cap of 3, three fruitless rounds bring the counter to 3 and the fourth pass pauses
    // before starting a session. A cap of 0 would pause on the first pass.
    if (no_progress >= limits.caps.max_sessions) {
      co_await e._pause_for_no_progress(state, no_progress, limits.caps.max_sessions);
      break;
    }
    // The two stops end differently: a cancelled job throws, so the open issues are settled as
    // cancelled, while a stop of the project just leaves the loop and keeps their status.
    if (run.job.should_stop()) throw http::Cancelled();
    if (run.project_stopped()) break;
    state->set_current_session(session);
    run.bus._emit(project_id, ordered_json{{"type", "session_start"}, {"data", {{"session", session}}}});
    // Checked before each session, so an issue that has already passed costs no session, and a
    // pass gained in round 1 is noticed at the start of round 2.
    bool passed = co_await http::run_blocking(target_passed);
    if (passed) {
      run.set_status(RunStatus::completed, true);
      break;
    }
    RunServices::SessionRound round = co_await e._session_round(run.job, state, ctx, session, round_options);
    // A round that used no tokens and had nothing accepted would likely repeat itself without end,
    // so it closes the loop.
    if (round.result.tokens_used == 0 && round.accepted.empty()) break;
    // Any accepted task resets the count: rounds with 0, 0, 1 and 0 accepted give 1, 2, 0 and 1.
    no_progress = round.accepted.empty() ? no_progress + 1 : 0;
    // The previous count and last failed id are passed in and replaced by the answer, which is how
    // a row of failures is followed across rounds.
    failures = co_await e._check_consecutive_failure(project_id, round.result, state, failures.count,
                                                     failures.last_failed_id, limits.caps.max_retries, round.accepted);
    if (failures.pause) break;
  }
  // Only a status still at running becomes completed; a paused or stopped status set during the
  // loop is kept.
  if (state->run_status() == RunStatus::running) state->set_status(RunStatus::completed);
  if (run.shared) run.bus._emit(project_id, run_status_event(state->run_status()));
}

// A cancelled run: stopped with `execution_cancelled`; a cancelled or failed run: the open
// issues (executing, fixing) get that end, each with its `issue_update`.
http::Task<void> ResumeRuns::settle_issue_fix(IssueFixRun& run, IssueFixEndKind how) {
  const std::string& project_id = run.project_id;
  const fs::path project_dir = run.project_dir;
  const bool cancelled = how == IssueFixEndKind::cancelled;
  if (cancelled) {
    run.state->set_status(RunStatus::stopped);
    run.bus._emit(project_id, ordered_json{{"type", "execution_cancelled"},
                                           {"data",
                                            {{"status", "stopped"},
                                             {"reason", "system_cancel"},
                                             {"message", ISSUE_FIX_CANCELLED_MESSAGE},
                                             {"source", "issue"}}}});
  }
  // The same word is stored in the issues and sent in their events, so the two cannot differ.
  const std::string settled = cancelled ? "cancelled" : "failed";
  auto settle = [project_dir, settled] { return settle_open_issues(project_dir, settled); };
  // Errors are caught here so that a failure to settle the issues does not keep issue_fix_run from
  // unblocking the tasks afterwards.
  try {
    std::vector<IssueChange> changes = co_await http::run_blocking(settle);
    for (const auto& change : changes) {
      ordered_json data{{"issue_id", change.id}, {"status", settled}};
      if (cancelled) data["title"] = change.title;
      run.bus._emit(project_id, ordered_json{{"type", "issue_update"}, {"data", std::move(data)}});
    }
  } catch (const std::exception& err) {
    if (cancelled)
      resume_log()->warn("issue-fix {}: the open issues were not cancelled: {}", project_id, err.what());
    else
      resume_log()->debug("issue-fix {}: the open issues were not marked failed: {}", project_id, err.what());
  }
}

// The blocked tasks go back on every way out. When the pool refuses the work (the server is
// stopping) it is done here: a task left blocked would never be picked again.
http::Task<void> ResumeRuns::unblock_after_issue_fix(IssueFixRun& run) {
  if (run.blocked.empty()) co_return;
  // Copies the path and the ids, so the work does not refer to the run object from another thread.
  auto unblock = [project_dir = run.project_dir, blocked = run.blocked] {
    // Errors of the list are handled inside the job, so they do not reach the outer catch and
    // trigger the inline attempt.
    try {
      unblock_issue_tasks(project_dir, blocked);
    } catch (const std::exception& err) {
      resume_log()->debug("the blocked issue tasks were not set back: {}", err.what());
    }
  };
  bool handed = false;
  try {
    co_await http::run_blocking(unblock);
    handed = true;
  } catch (const std::exception&) {
  }
  // Stands outside the handler and runs on the calling thread, without the pool. Tasks that are
  // already pending are skipped, so repeating finished work does not change them.
  if (!handed) unblock();
}

}  // namespace quorvanel
