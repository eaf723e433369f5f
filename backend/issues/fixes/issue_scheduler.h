// backend/issues/fixes/issue_scheduler.h: the deferred issue fix scheduler. Once per interval
// (60 s; the first scan one interval after the start) it looks through every registered
// project for issues "queued_for_fix" with fix mode "deferred" whose `scheduled_at` has come,
// and turns each into fix work: a requirement for the feature list through the engine's
// requirement addition (when no development run holds the "dev" slot and the addition
// answers new features), else a deferred task in `issue-task-list.json`. The issue becomes
// "fixing" with that `feature_id` (announced by `issue_update`), or "failed" when the work
// could not be made. It starts no fix run.
//
// An issue whose trigger is still under way (the requirement addition runs an agent for
// minutes) is never triggered again: the scheduler keeps the (project, issue) pairs in
// progress. A `scheduled_at` without "Z" or an offset is skipped with a warning.
//
//   issue_scheduler().start();   // start-up step "issue_scheduler"
//   issue_scheduler().stop();    // shutdown: the loop ends at its next wake
//
// Threads: start, the scans and the triggers on the event loop (their file work on the worker
// pool); stop and running from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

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
#include "backend/utils/time_format.h"

namespace quorvanel {

struct IssueSchedulerOptions {
  std::chrono::milliseconds interval{std::chrono::seconds(60)};
  // The scan's clock; the system clock when empty.
  std::function<SystemTime()> now;
};

class IssueScheduler {
 public:
  explicit IssueScheduler(IssueSchedulerOptions options = {});

  // Starts the loop as a task of the event loop (a second start while it runs does nothing).
  void start();
  // Asks the loop to end; it does at its next wake.
  void stop();
  bool running() const { return running_.load(); }

  // One scan: the (project, issue) pairs whose triggers it started.
  http::Task<std::vector<std::pair<std::string, std::string>>> check_all_projects();
  // Turns one due issue into fix work (see above); never throws.
  http::Task<void> trigger_deferred_fix(std::string project_id, std::filesystem::path project_dir,
                                        std::string issue_id);
  // Whether the trigger of that issue is under way.
  bool in_progress(const std::string& project_id, const std::string& issue_id) const;

 private:
  http::Task<void> run_loop(uint64_t generation);

  IssueSchedulerOptions options_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> generation_{0};
  // The loop thread only.
  std::set<std::pair<std::string, std::string>> in_progress_;
};

IssueScheduler& issue_scheduler();

// The requirement text of a due issue.
std::string deferred_requirement_text(const nlohmann::ordered_json& issue);
// The deferred issue task of an issue (id = the issue id, five steps).
nlohmann::ordered_json build_deferred_issue_task(const nlohmann::ordered_json& issue);
// Replaces the issue's tasks with its deferred task under the list's lock and answers the
// task id. Throws task_lists::TaskListDamagedError (nothing written), IssueTaskBusyError and
// file errors. Threads: any thread but the event loop.
std::string write_deferred_issue_task(const std::filesystem::path& project_dir, const nlohmann::ordered_json& issue);

}  // namespace quorvanel
