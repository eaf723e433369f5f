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
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/http/task.h"
#include "backend/utils/time_format.h"

namespace spdlog {
class logger;
}

namespace quorvanel {

// A deferred record (issue or bug) of a registered project whose `scheduled_at` has come.
struct DueDeferredRecord {
  std::string project_id;
  std::filesystem::path dir;
  std::string id;
};
// The records "queued_for_fix" of every registered project with a folder (`list_queued` of
// that folder) that have fix mode "deferred" and a `scheduled_at` at or before `now` (epoch
// seconds). An unreadable registry ends the scan, a failing project is skipped, a time
// without "Z" or an offset is skipped with a warning; all logged to `log`. Threads: any
// thread but the event loop.
std::vector<DueDeferredRecord> find_due_deferred(
    double now, const std::function<nlohmann::ordered_json(const std::filesystem::path&)>& list_queued,
    const std::shared_ptr<spdlog::logger>& log);

struct IssueSchedulerOptions {
  std::chrono::milliseconds interval{std::chrono::seconds(60)};
  // The scan's clock; the system clock when empty.
  std::function<SystemTime()> now;
};

// The loop of a deferred-fix scheduler (issues here, bugs in bugs/bug_scheduler.h): a scan
// once per interval, the first one interval after the start, and the due records' triggers,
// each started once while it is under way.
class DeferredFixScheduler {
 public:
  // The log lines of one kind of record: the loop's start and stop, the prefix of a failed
  // scan, and the record's name in the due line ("issue", "bug").
  struct Texts {
    const char* started;
    const char* stopped;
    const char* failure;
    const char* record;
  };
  DeferredFixScheduler(IssueSchedulerOptions options, std::shared_ptr<spdlog::logger> log, Texts texts);
  virtual ~DeferredFixScheduler();

  // Starts the loop as a task of the event loop (a second start while it runs does nothing).
  void start();
  // Asks the loop to end; it does at its next wake.
  void stop();
  bool running() const { return loop_->running.load(); }

  // One scan: the (project, record) pairs whose triggers it started.
  http::Task<std::vector<std::pair<std::string, std::string>>> check_all_projects();
  // Turns one due record into fix work; never throws.
  virtual http::Task<void> trigger_deferred_fix(std::string project_id, std::filesystem::path project_dir,
                                                std::string id) = 0;
  // Whether the trigger of that record is under way.
  bool in_progress(const std::string& project_id, const std::string& id) const;

 protected:
  // The project's records in "queued_for_fix". Any thread but the event loop.
  virtual nlohmann::ordered_json list_queued(const std::filesystem::path& project_dir) const = 0;
  std::shared_ptr<spdlog::logger> log_;
  // The loop thread only.
  std::set<std::pair<std::string, std::string>> in_progress_;

 private:
  // The loop keeps these (not the scheduler) so that a loop woken after its scheduler was
  // destroyed sees a newer generation and ends without touching the scheduler.
  struct LoopState {
    std::atomic<bool> running{false};
    std::atomic<uint64_t> generation{0};
  };
  http::Task<void> run_loop(std::shared_ptr<LoopState> state, uint64_t generation, std::shared_ptr<spdlog::logger> log,
                            Texts texts);

  IssueSchedulerOptions options_;
  Texts texts_;
  std::shared_ptr<LoopState> loop_ = std::make_shared<LoopState>();
};

class IssueScheduler : public DeferredFixScheduler {
 public:
  explicit IssueScheduler(IssueSchedulerOptions options = {});
  // Turns one due issue into fix work (see above); never throws.
  http::Task<void> trigger_deferred_fix(std::string project_id, std::filesystem::path project_dir,
                                        std::string issue_id) override;

 protected:
  nlohmann::ordered_json list_queued(const std::filesystem::path& project_dir) const override;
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
