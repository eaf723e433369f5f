// The runs of ResumeRuns (resume_loops.h). They use the engine's run parts, so they live
// beside the engine's header rather than in the mixin's own source.
#include "backend/orchestration/orchestrator.h"

#include <atomic>
#include <utility>

#include "backend/agents/cli_api_error.h"
#include "backend/agents/cli_task_manager.h"
#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/project_config.h"
#include "backend/foundation/stores/issue_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/orchestration/dev_data.h"
#include "backend/orchestration/issue_writeback.h"
#include "backend/orchestration/post_coder_pipeline.h"
#include "backend/orchestration/resume_loops.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// How an issue-fix run ended, for the call waiting for it.
struct ResumeRuns::IssueFixEnd {
  // The run stores stopped before done becomes true, and the waiting call reads them in the
  // opposite order, so once it sees done the value of stopped is final.
  std::atomic<bool> done{false};
  std::atomic<bool> stopped{false};
};

namespace {

auto resume_log() {
  static auto logger = get_logger("resume_loops");
  return logger;
}

ordered_json resume_status_event(RunStatus status) {
  return ordered_json{{"type", "status"}, {"data", std::string(run_status_name(status))}};
}

std::string text_of(const ordered_json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The issues a task fixes: its `issue_ids`, or its `issue_id` alone when that list is empty;
// empty ids skipped.
std::vector<std::string> issues_of_task(const ordered_json& task) {
  // The single issue_id is used when issue_ids is missing, is not an array or yields no usable id.
  // A task with issue_ids ["a", "", "b"] and issue_id "c" gives a and b; with an empty list it
  // gives c.
  std::vector<std::string> ids;
  if (!task.is_object()) return ids;
  auto list = task.find("issue_ids");
  if (list != task.end() && list->is_array())
    for (const auto& id : *list)
      if (std::string text = task_lists::task_id_text(id); !text.empty()) ids.push_back(text);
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
  std::vector<IssueChange> out;
  for (const auto& id : ids) {
    // An issue that update_issue does not return still gets an entry, with an empty title, so the
    // result has one entry for each id, in the same order.
    std::optional<ordered_json> record = update_issue(project_dir, id, ordered_json{{"status", status}});
    out.push_back(IssueChange{id, record ? text_of(*record, "title") : std::string()});
  }
  return out;
}

// Every issue with status executing or fixing gets `status`.
std::vector<IssueChange> settle_open_issues(const fs::path& project_dir, const std::string& status) {
  // All ids are gathered before the first status changes, so the updates cannot alter the lists
  // being read.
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
  // The lambda is no coroutine itself: it hands its arguments to a member coroutine that takes
  // them by value, so the run does not depend on the lambda staying alive. It does depend on this
  // object doing so.
  auto run = [this](CliJob job, std::shared_ptr<ProjectState> state, std::string entry_id) {
    return resume_coding_run(std::move(job), std::move(state), std::move(entry_id));
  };
  co_return co_await engine()._start_dev_run(std::move(project_id), std::move(project_dir), std::move(ready), false,
                                             "执行中", std::move(run));
}

http::Task<void> ResumeRuns::resume_coding_run(CliJob job, std::shared_ptr<ProjectState> state,
                                                    std::string entry_id) {
  Orchestrator& e = engine();
  const fs::path project_dir = state->project_dir();
  try {
    SessionContext ctx = e.session_context(job, state);
    // A verdict an earlier run never gave (the backend stopped mid-verification) is given up,
    // as at the start of a serial run: such tasks are picked again.
    auto prepare = [project_dir] {
      requeue_orphaned_verifications(task_lists::list_path(project_dir, task_lists::TaskList::feature));
      return coding_providers(project_dir);
    };
    // Requeueing and reading the settings touch files, so they run on the pool. The requeue has to
    // be done before the coding loop picks its first task.
    CodingProviders providers = co_await http::run_blocking(prepare);
    ctx.provider_id = providers.provider;
    ctx.fallback_provider_ids = providers.fallbacks;
    // When _ensure_run_meta answers false no session starts, but the run still goes through the
    // closing steps below.
    if (co_await e._ensure_run_meta(job, state)) co_await e._coding_loop(job, state, ctx, 1, true);
  } catch (const http::Cancelled&) {
    e._end_cancelled(state, RESUME_CODING_CANCELLED_MESSAGE);
  } catch (const CLIAPIError& err) {
    // Handlers are tried from top to bottom, so cancellation and API errors get their own endings
    // before the general one can take them.
    e._end_api_error(state, err);
  } catch (const std::exception& err) {
    e._end_error(state, job, err.what(), RESUME_CODING_CANCELLED_MESSAGE);
  }
  // Placed after the handlers so that a normal end and each caught failure alike close the entry
  // and clean up the job.
  e._finish_dev_run(entry_id, state);
  cli_task_manager().cleanup_task(job);
}

// ---- issue-fix ----

http::Task<void> ResumeRuns::resume_bug_fix(std::string project_id, fs::path project_dir) {
  Orchestrator& e = engine();
  std::shared_ptr<ProjectState> state = e.find_project(project_id);
  if (!state) {
    auto ensure = [&e, project_id, project_dir] { return e.ensure_project(project_id, project_dir); };
    state = co_await http::run_blocking(ensure);
  }
  // Owned by both the waiting call and the run, so either may finish first. The call learns of the
  // end by looking at done every 50 ms.
  auto end = std::make_shared<IssueFixEnd>();
  auto run = [this, state, end](CliJob job) { return issue_fix_run(std::move(job), state, end); };
  // With the slot refused no run will ever set done for this call, so it must return here instead
  // of entering the wait below.
  if (!cli_task_manager().run_background_task(project_id, "issue-fix", run)) {
    resume_log()->debug("resume_bug_fix {}: the issue-fix slot is busy", project_id);
    co_return;
  }
  while (!end->done.load()) co_await http::sleep_for(std::chrono::milliseconds(50));

  // A stopped run ends the queue: the stop sets the queued issues back itself, and promoting
  // one here first would start the next fix the user just stopped.
  if (end->stopped.load()) {
    // Only a stop ends the queue here; after a failed run the code goes on to the next queued
    // issue.
    resume_log()->info("resume_bug_fix {}: the run was stopped; no queued issue is started", project_id);
    co_return;
  }
  // Takes the first queued issue and marks it executing, which is the status the next run looks
  // for. With 7 and 9 queued, 7 is promoted and 9 stays where it is. If the update returns no
  // record, the one from the list is used.
  auto promote = [project_dir]() -> std::optional<ordered_json> {
    ordered_json queued = list_issues(project_dir, std::nullopt, std::string("queued_for_fix"));
    if (!queued.is_array() || queued.empty()) return std::nullopt;
    ordered_json issue = queued.front();
    std::string id = task_lists::task_id_text(issue.value("id", ordered_json()));
    if (std::optional<ordered_json> updated = update_issue(project_dir, id, ordered_json{{"status", "executing"}}))
      issue = *updated;
    return issue;
  };
  std::optional<ordered_json> next;
  try {
    next = co_await http::run_blocking(promote);
  } catch (const std::exception& err) {
    resume_log()->warn("resume_bug_fix {}: the issue queue was not read: {}", project_id, err.what());
    co_return;
  }
  // An empty queue ends the chain of fixes, and the feature_resume event announces it.
  if (!next) {
    e._emit(project_id, ordered_json{{"type", "feature_resume"}, {"data", ordered_json::object()}});
    co_return;
  }
  e._emit(project_id, ordered_json{{"type", "issue_update"},
                                   {"data",
                                    {{"issue_id", task_lists::task_id_text(next->value("id", ordered_json()))},
                                     {"status", "executing"},
                                     {"title", text_of(*next, "title")}}}});
  ordered_json issue = *next;
  auto ensure_task = [project_dir, issue] { _ensure_issue_task_exists(project_dir, issue); };
  try {
    // A failure here is only logged: the issue is already marked executing, and the next run is
    // started all the same.
    co_await http::run_blocking(ensure_task);
  } catch (const std::exception& err) {
    resume_log()->warn("resume_bug_fix {}: the task of the next issue was not made: {}", project_id, err.what());
  }
  // Spawned and not awaited, so this call can finish; awaiting it would keep one suspended call
  // for each issue in the queue.
  http::spawn(resume_bug_fix(project_id, project_dir));
}

http::Task<void> ResumeRuns::issue_fix_run(CliJob job, std::shared_ptr<ProjectState> registered,
                                                std::shared_ptr<IssueFixEnd> end) {
  // Whatever ends this coroutine, the call waiting for it learns it.
  struct EndGuard {
    std::shared_ptr<IssueFixEnd> end;
    ~EndGuard() { end->done.store(true); }
  };
  // The first local of the body and therefore the last destroyed: done turns true only after
  // stopped has been stored and the job cleaned up, and also when an exception leaves the
  // coroutine.
  EndGuard guard{end};
  Orchestrator& e = engine();
  const std::string project_id = registered->project_id();
  const fs::path project_dir = registered->project_dir();
  const fs::path task_file = task_lists::list_path(project_dir, task_lists::TaskList::issue);
  // See the header: beside a live dev run the run keeps a state of its own.
  const bool shared = !cli_task_manager().has_running_task(project_id, "dev");
  std::shared_ptr<ProjectState> state = registered;
  int64_t tokens_before = 0;
  // Captures state by reference, so it follows the switch to a separate state further down. Beside
  // a dev run it sets the status of that separate state and sends no status event for the project.
  auto set_status = [&](RunStatus status, bool emit) {
    state->set_status(status);
    if (emit && shared) e._emit(project_id, resume_status_event(status));
  };
  // With separate states a stop may be requested on either one, so both are asked.
  auto project_stopped = [&] { return state->stop_requested() || registered->stop_requested(); };

  enum class End { normal, cancelled, failed };
  End how = End::normal;
  // Declared outside the try block because the tasks must be unblocked after any failure inside
  // it.
  std::vector<std::string> blocked;
  try {
    if (!shared) {
      auto own = [project_id, project_dir] { return make_project_state(project_id, project_dir); };
      state = co_await http::run_blocking(own);
      // A separate state starts from the stored totals, not from zero; this mark lets the end work
      // out what this run alone has used.
      tokens_before = state->total_tokens();
    }
    set_status(RunStatus::running, true);
    if (shared) {
      // The replay and the pause reason belong to the project, so a run beside a dev run leaves
      // them untouched.
      e.reset_replay(project_id);
      auto clear_reason = [project_dir] { dev_data::clear_pause_reason(project_dir); };
      co_await http::run_blocking(clear_reason);
    }
    auto target_of = [project_dir] { return issue_fix_target(project_dir); };
    std::optional<ordered_json> target = co_await http::run_blocking(target_of);
    // Without a target the run completes without a session and without blocking any task, and
    // still passes through the closing steps.
    if (!target) {
      resume_log()->info("issue-fix {}: no executing or fixing issue", project_id);
      set_status(RunStatus::completed, true);
    } else {
      const std::string issue_id = task_lists::task_id_text(target->value("id", ordered_json()));
      e._emit(project_id, ordered_json{{"type", "issue_fix_start"},
                                       {"origin", "harness"},
                                       {"data",
                                        {{"issue_id", issue_id},
                                         {"title", text_of(*target, "title")},
                                         {"message", "[harness] Issue 修复开始执行"}}}});
      auto block = [project_dir, issue_id] { return block_other_issue_tasks(project_dir, issue_id); };
      // Sets the other issue tasks aside so that the sessions work on the target's task. The ids
      // returned are the only record of what has to be set back at the end.
      IssueTaskBlock blocking = co_await http::run_blocking(block);
      blocked = blocking.blocked_ids;
      std::vector<std::string> fixed = issues_of_task(blocking.target_task);
      auto mark = [project_dir, fixed] { return set_issue_statuses(project_dir, fixed, "executing"); };
      std::vector<IssueChange> marked = co_await http::run_blocking(mark);
      // When the task names no issue, nothing was updated above; the target itself is then put in
      // the list so that its event still goes out.
      if (marked.empty()) marked.push_back(IssueChange{issue_id, text_of(*target, "title")});
      for (const auto& change : marked)
        e._emit(project_id, ordered_json{{"type", "issue_update"},
                                         {"data", {{"issue_id", change.id}, {"status", "executing"}, {"title", change.title}}}});

      SessionContext ctx = e.session_context(job, state);
      // Points the sessions at the issue list in place of the feature list.
      ctx.feature_file_name = std::string(task_lists::file_name(task_lists::TaskList::issue));
      // The capture copies the old check before the assignment replaces it; calling
      // ctx.should_stop from inside the new one would recurse without end. The added test lets a
      // stop of the registered state reach sessions that run on the separate one.
      if (!shared) ctx.should_stop = [base = ctx.should_stop, registered] { return base() || registered->stop_requested(); };
      struct Limits {
        CodingProviders providers;
        RunLimits caps;
      };
      auto read_limits = [project_dir] { return Limits{coding_providers(project_dir), run_limits(project_dir)}; };
      Limits limits = co_await http::run_blocking(read_limits);
      ctx.provider_id = limits.providers.provider;
      ctx.fallback_provider_ids = limits.providers.fallbacks;
      // Evaluation, cross review, the milestone check and the full session end are all switched
      // off for these rounds.
      Orchestrator::RoundOptions round_options{.task_file = task_file,
                                               .enable_ai_eval = false,
                                               .enable_cross_review = false,
                                               .enable_milestone_check = false,
                                               .full_session_end = false};
      auto target_passed = [project_dir, issue_id] { return issue_target_task_passed(project_dir, issue_id); };

      int64_t session = 0;
      int64_t no_progress = 0;
      Orchestrator::FailureCount failures;
      for (;;) {
        ++session;
        // Tested before a session starts. With a cap of 5, five sessions in a row without an
        // accepted task bring the count to 5, and the sixth pass pauses before announcing its
        // session.
        if (no_progress >= limits.caps.max_sessions) {
          co_await e._pause_for_no_progress(state, no_progress, limits.caps.max_sessions);
          break;
        }
        // The two stops end differently: a stopped job throws and takes the cancelled path, which
        // settles the open issues, while a project stop leaves the loop as a normal end.
        if (job.should_stop()) throw http::Cancelled();
        if (project_stopped()) break;
        state->set_current_session(session);
        e._emit(project_id, ordered_json{{"type", "session_start"}, {"data", {{"session", session}}}});
        // Checked before each session, so a task that has already passed costs none, and one
        // accepted in the last round is noticed on the next pass.
        bool passed = co_await http::run_blocking(target_passed);
        if (passed) {
          set_status(RunStatus::completed, true);
          break;
        }
        Orchestrator::SessionRound round = co_await e._session_round(job, state, ctx, session, round_options);
        // A round that used no tokens and had nothing accepted did no work, so the loop ends
        // instead of repeating it.
        if (round.result.tokens_used == 0 && round.accepted.empty()) break;
        // Any accepted task resets the count, so the cap applies to consecutive sessions without
        // progress and not to their total.
        no_progress = round.accepted.empty() ? no_progress + 1 : 0;
        // The count and the last failed id go back in on each round; this is how a failure streak
        // is carried from one session to the next.
        failures = co_await e._check_consecutive_failure(project_id, round.result, state, failures.count,
                                                         failures.last_failed_id, limits.caps.max_retries,
                                                         round.accepted);
        if (failures.pause) break;
      }
      // Only a status still at running becomes completed; one set during the loop, by a pause or a
      // stop, is kept and sent out by the next line.
      if (state->run_status() == RunStatus::running) state->set_status(RunStatus::completed);
      if (shared) e._emit(project_id, resume_status_event(state->run_status()));
    }
  } catch (const http::Cancelled&) {
    // C++ does not allow co_await inside a handler, so the handlers only record the ending and the
    // asynchronous settling follows after them.
    how = End::cancelled;
  } catch (const CLIAPIError& err) {
    e._end_api_error(state, err);
  } catch (const std::exception& err) {
    // An error that surfaces while the job is being stopped counts as a cancellation, so the user
    // is not shown a failure for their own stop.
    if (job.should_stop()) {
      how = End::cancelled;
    } else {
      how = End::failed;
      state->set_status(RunStatus::failed);
      e._emit(project_id, ordered_json{{"type", "error"}, {"data", err.what()}});
      e._emit(project_id, resume_status_event(RunStatus::failed));
    }
  }

  if (how == End::cancelled) {
    state->set_status(RunStatus::stopped);
    e._emit(project_id, ordered_json{{"type", "execution_cancelled"},
                                     {"data",
                                      {{"status", "stopped"},
                                       {"reason", "system_cancel"},
                                       {"message", ISSUE_FIX_CANCELLED_MESSAGE},
                                       {"source", "issue"}}}});
  }
  // After an API error how is still normal, so the open issues keep their status.
  if (how != End::normal) {
    const std::string settled = how == End::cancelled ? "cancelled" : "failed";
    // Settles all executing or fixing issues of the project, not just the one this run was working
    // on.
    auto settle = [project_dir, settled] { return settle_open_issues(project_dir, settled); };
    try {
      std::vector<IssueChange> changes = co_await http::run_blocking(settle);
      for (const auto& change : changes) {
        ordered_json data{{"issue_id", change.id}, {"status", settled}};
        if (how == End::cancelled) data["title"] = change.title;
        e._emit(project_id, ordered_json{{"type", "issue_update"}, {"data", std::move(data)}});
      }
    } catch (const std::exception& err) {
      if (how == End::cancelled)
        resume_log()->warn("issue-fix {}: the open issues were not cancelled: {}", project_id, err.what());
      else
        resume_log()->debug("issue-fix {}: the open issues were not marked failed: {}", project_id, err.what());
    }
  }

  // The blocked tasks go back on every way out. When the pool refuses the work (the server is
  // stopping) it is done here: a task left blocked would never be picked again.
  auto unblock = [project_dir, blocked] {
    try {
      unblock_issue_tasks(project_dir, blocked);
    } catch (const std::exception& err) {
      resume_log()->debug("the blocked issue tasks were not set back: {}", err.what());
    }
  };
  if (!blocked.empty()) {
    bool handed = false;
    try {
      co_await http::run_blocking(unblock);
      handed = true;
    } catch (const std::exception&) {
    }
    // Runs on the current thread, and only when the pool did not complete the work.
    if (!handed) unblock();
  }
  // Adds just this run's share: a separate state that began at 10000 and ends at 10450 adds 450. A
  // shared state is the registered one and has counted its tokens already.
  if (!shared) registered->add_tokens(state->total_tokens() - tokens_before);
  // Includes a stop that arrived after the last session, so the queue does not go on in that case
  // either.
  end->stopped.store(how == End::cancelled || job.should_stop());
  cli_task_manager().cleanup_task(job);
}

}  // namespace quorvanel
