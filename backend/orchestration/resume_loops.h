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
// It holds its own "issue-fix" slot and binds only its own runner there, so cancelling it
// never reaches the agent of a dev run of the same project; the two share the project's
// registered run state.
//
//   auto outcome = co_await orchestrator().resume_coding(id, dir, ready);
//   co_await orchestrator().resume_bug_fix(id, dir);   // returns when this issue's run ended
//
// Threads: the event loop; the coding sessions run on threads of their own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "backend/http/task.h"

namespace quorvanel {

class Orchestrator;
class RunReadySignal;
struct StartOutcome;

// "Issue 修复任务执行被取消", the cancellation message of the issue-fix run.
inline constexpr const char* ISSUE_FIX_CANCELLED_MESSAGE = "Issue 修复任务执行被取消";
inline constexpr const char* RESUME_CODING_CANCELLED_MESSAGE = "恢复开发任务执行被取消";

// A base of Orchestrator: its runs use the engine's run states, parts and events.
class ResumeLoopMixin {
 public:
  virtual ~ResumeLoopMixin() = default;

  // Returns once the run is in the "dev" slot or was refused (the ready signal is set either way).
  http::Task<StartOutcome> resume_coding(std::string project_id, std::filesystem::path project_dir,
                                         std::shared_ptr<RunReadySignal> ready = nullptr);
  // Returns when the run for the current issue has ended and the next queued issue (if any)
  // was started in the background; at once when the "issue-fix" slot is busy.
  http::Task<void> resume_bug_fix(std::string project_id, std::filesystem::path project_dir);

 private:
  Orchestrator& engine();
};

}  // namespace quorvanel
