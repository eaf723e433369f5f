// backend/issues/bugs/bug_scheduler.h: the deferred bug fix scheduler. Once per interval (60 s;
// the first scan one interval after the start) it looks through every registered project for
// bugs "queued_for_fix" with fix mode "deferred" whose `scheduled_at` has come, and hands each
// to the deferred issue fix of its issue (bugs/bug_fix.h ensure_bug_issue, then
// IssueScheduler::trigger_deferred_fix): a requirement for the feature list when no
// development run holds "dev", else a deferred task in the issue task list. The bug becomes
// "fixing" with that `feature_id` (announced by `bug_update`) or "failed", and later follows
// its issue. It starts no fix run. The start-up does not start it.
//
// A bug whose trigger is under way is never triggered again (the scheduler keeps the
// (project, bug) pairs in progress). A `scheduled_at` without "Z" or an offset is skipped
// with a warning.
//
// Threads: start, the scans and the triggers on the event loop (their file work on the worker
// pool); stop and running from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/http/task.h"
#include "backend/issues/fixes/issue_scheduler.h"

namespace quorvanel {

using BugSchedulerOptions = IssueSchedulerOptions;

class BugScheduler : public DeferredFixScheduler {
 public:
  explicit BugScheduler(BugSchedulerOptions options = {});
  // Turns one due bug into fix work (see above); never throws.
  http::Task<void> trigger_deferred_fix(std::string project_id, std::filesystem::path project_dir,
                                        std::string bug_id) override;

 protected:
  nlohmann::ordered_json list_queued(const std::filesystem::path& project_dir) const override;
};

BugScheduler& bug_scheduler();

}  // namespace quorvanel
