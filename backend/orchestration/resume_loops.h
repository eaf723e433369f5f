// backend/orchestration/resume_loops.h: the two runs of the engine on a project that already
// has its task lists.
//
// resume_coding continues an initialized project from its current progress: the serial run
// without the initializer, with the start-up milestone pass, the fix loop and the milestone
// check but without the AI evaluation and the cross review; a session that used no tokens and
// accepted nothing ends it (paused unless everything is done). It holds the "dev" slot and
// the "dev_execution" task-box entry ("执行中").
//
// resume_bug_fix works through the issue-fix queue: it fixes the newest executing (else
// fixing) issue with coding sessions on `issue-task-list.json`, the other unfinished issue
// tasks blocked for the run and set back to pending at its end (on every exit path, through
// the list's one lock), and then promotes the newest issue queued for fixing and starts the
// next run in the background, unless the run was stopped: a stopped queue starts nothing.
// It holds its own "issue-fix" slot and binds only its own runners there, so cancelling it
// never kills the agent of a dev run of the same project. It runs on the project's registered
// run state (registering one when there is none), unless a run holds the project's "dev"
// slot when it starts: then it runs on a run state of its own and adds its tokens to the
// registered one at its end, so that its statuses (stopped when cancelled, paused by its caps,
// completed) never reach the dev run's loop or its agent (whose stop reason is that status),
// and it leaves the replay buffer, the pause reason and the `status` events to the dev run.
// A pause or stop of the project still reaches it (its stop check reads the registered state;
// a force stop cancels its slot).
//
//   auto outcome = co_await orchestrator().resume_coding(id, dir, ready);
//   co_await orchestrator().resume_bug_fix(id, dir);   // returns when this issue's run ended
//
// Threads: the event loop; the coding sessions run on threads of their own.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/http/task.h"

namespace quorvanel {

class CliJob;
class ProjectState;
class RunReadySignal;
class RunServices;
class SerialRun;
struct StartOutcome;

// ---- The issue-fix run's file work (any thread but the event loop) ----

// The issue the run fixes: the newest issue with status executing, else the newest fixing
// one; nullopt when there is none.
std::optional<nlohmann::ordered_json> issue_fix_target(const std::filesystem::path& project_dir);

// What blocking the other issue tasks did.
struct IssueTaskBlock {
  bool list_exists = false;
  // The first task of the target issue, null when it has none.
  nlohmann::ordered_json target_task;
  // The ids (as text) of the tasks set blocked by this call.
  std::vector<std::string> blocked_ids;
};
// Under the list's one lock: every task of `issue-task-list.json` that is unfinished (`passes`
// not true, status neither failed, wontfix, cancelled nor blocked) and does not belong to the
// issue is set blocked. A missing list is not an error (nothing blocked). Throws the list's
// errors (a damaged list, a lock that stays taken), with nothing written.
IssueTaskBlock block_other_issue_tasks(const std::filesystem::path& project_dir, const std::string& issue_id);
// Under the list's one lock: the tasks of `ids` still blocked go back to pending (a task whose
// status another writer changed meanwhile is left alone). Answers how many were set back.
size_t unblock_issue_tasks(const std::filesystem::path& project_dir, const std::vector<std::string>& ids);
// Whether the first task of the issue in `issue-task-list.json` has `passes` true (false
// without a list or such a task).
bool issue_target_task_passed(const std::filesystem::path& project_dir, const std::string& issue_id);

// "Issue 修复任务执行被取消", the cancellation message of the issue-fix run.
inline constexpr const char* ISSUE_FIX_CANCELLED_MESSAGE = "Issue 修复任务执行被取消";
inline constexpr const char* RESUME_CODING_CANCELLED_MESSAGE = "恢复开发任务执行被取消";

// A part of Orchestrator (ResumeRuns), built with the engine's run services (run states, slot
// start, sessions, events) and its serial run, whose coding loop resume_coding runs.
class ResumeRuns {
 public:
  ResumeRuns(RunServices& services, SerialRun& serial) : services_(services), serial_(serial) {}
  ResumeRuns(const ResumeRuns&) = delete;
  ResumeRuns& operator=(const ResumeRuns&) = delete;

  // Returns once the run is in the "dev" slot or was refused (the ready signal is set either way).
  http::Task<StartOutcome> resume_coding(std::string project_id, std::filesystem::path project_dir,
                                         std::shared_ptr<RunReadySignal> ready = nullptr);
  // Returns when the run for the current issue has ended and the next queued issue (if any)
  // was started in the background; at once when the "issue-fix" slot is busy.
  http::Task<void> resume_bug_fix(std::string project_id, std::filesystem::path project_dir);

 private:
  struct IssueFixEnd;
  struct IssueFixRun;
  enum class IssueFixEndKind { normal, cancelled, failed };
  http::Task<void> resume_coding_run(CliJob job, std::shared_ptr<ProjectState> state, std::string entry_id);
  // The issue-fix run in its slot, to its final clean-up, and its steps in their order.
  http::Task<void> issue_fix_run(CliJob job, std::shared_ptr<ProjectState> registered,
                                 std::shared_ptr<IssueFixEnd> end);
  http::Task<void> begin_issue_fix(IssueFixRun& run);
  http::Task<std::string> claim_issue(IssueFixRun& run, nlohmann::ordered_json target);
  http::Task<void> fix_issue_sessions(IssueFixRun& run, std::string issue_id);
  http::Task<void> settle_issue_fix(IssueFixRun& run, IssueFixEndKind how);
  http::Task<void> unblock_after_issue_fix(IssueFixRun& run);

  RunServices& services_;
  SerialRun& serial_;
};

}  // namespace quorvanel
