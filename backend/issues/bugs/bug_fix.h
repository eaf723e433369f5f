// backend/issues/bugs/bug_fix.h: how a bug is fixed: as an issue fix. The bug gets an issue of
// its own (found again through the bug's `issue_id`, or the record the issue store took over
// from the bug file, else created), which is routed by route_issue_fix into one execute-now
// task of the issue task list, the list the engine's issue-fix run works on. The bug then
// follows its issue: executing or fixing -> "fixing", awaiting_verification or fixed ->
// "fixed", failed -> "failed", cancelled, wontfix or any state the fix was abandoned in ->
// "cancelled".
//
// The fix run: when no fix run holds the project ("issue-fix", "dev-bug-fix"), the bug becomes
// "fixing" and the engine's issue-fix run starts for its issue (start_issue_queue); once it
// ends, the bug takes its issue's outcome. While a fix run holds the project, the issue is
// queued ("queued_for_fix"), which the engine takes after the running fix. Only when the fix
// is started right away may a development run be stopped first (immediate mode), so a run is
// never stopped for a fix that nothing runs.
//
//   BugFixRouting r = route_bug_fix(dir, bug_id);          // a worker thread
//   http::spawn(start_bug_fix(project_id, dir, bug_id, false));   // the event loop
//
// Threads: route_bug_fix, ensure_bug_issue and sync_bugs_with_issues block (files): any thread
// but the event loop; start_bug_fix on the event loop; emit_bug_update and
// bug_status_for_issue from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/http/task.h"

namespace quorvanel {

// How long a development run's stop may take before the fix goes on without waiting.
inline constexpr std::chrono::seconds BUG_FIX_STOP_WAIT{10};

// The issue carrying the bug's fix (see above); a new one has source "bug", status
// "analyzed", the bug's title, description, screenshots and analysis, and `context.bug_id`.
// The bug's `issue_id` is set. Answers the issue id.
std::string ensure_bug_issue(const std::filesystem::path& project_dir, const nlohmann::ordered_json& bug);

struct BugFixRouting {
  std::string issue_id;
  std::string task_id;
  nlohmann::ordered_json bug;  // as updated: "queued_for_fix", feature_id = task id, issue_id
};
// The bug's issue routed as an issue fix. Throws NotFoundError for an unknown bug, and the
// router's and stores' errors (IssueTaskBusyError while the engine works on that task).
BugFixRouting route_bug_fix(const std::filesystem::path& project_dir, const std::string& bug_id);

// The bug status an issue status stands for while the bug's fix is under way; nullopt for a
// missing issue status never happens (a gone issue reads as "cancelled").
std::string bug_status_for_issue(const std::string& issue_status);

// Moves every bug in "queued_for_fix" or "fixing" that names an issue to its issue's state;
// answers the bugs changed (as updated).
std::vector<nlohmann::ordered_json> sync_bugs_with_issues(const std::filesystem::path& project_dir);

// {type "bug_update", data {bug_id, status, title}} through the engine's emit hook (title left
// out when empty; the fields of `extra`, an object, added); failures are logged.
void emit_bug_update(const std::string& project_id, const std::string& bug_id, const std::string& status,
                     const std::string& title = "", const nlohmann::ordered_json& extra = nullptr);

// The fix run of a routed bug (see above). Never throws.
http::Task<void> start_bug_fix(std::string project_id, std::filesystem::path project_dir, std::string bug_id,
                               bool stop_dev_run);

}  // namespace quorvanel
