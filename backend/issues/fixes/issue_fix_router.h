// backend/issues/fixes/issue_fix_router.h: how a set of issues becomes fix work: the router
// `route_issue_fix` (one execute-now task in `.kelvory/issue-task-list.json`, the issues moved
// to "executing"), the operations on the issue task list that the issue routes share, the
// fallback status of an issue whose busy state ends, the plan steps built from issues, the
// issue update event and the start of the engine's issue-fix run.
//
// Every change of the task list goes through task_lists::modify_list (the list's one lock,
// atomic write); a list that exists but cannot be read is never replaced: the writers here fail
// with task_lists::TaskListDamagedError and the file stays as it is. Re-routing takes only the
// routed ids out of a task shared with other issues (the task goes when none is left), and a
// task the engine is working on (`in_progress`) is never taken away: the routing is refused
// with IssueTaskBusyError.
//
//   ordered_json routed = route_issue_fix(dir, {"issue_1"});
//   std::string task_id = routed["execute_now"]["task_id"];
//
// Threads: all but start_issue_queue block (files): any thread but the event loop.
// start_issue_queue runs on the event loop; emit_issue_update from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "backend/http/task.h"
#include "backend/utils/error_kinds.h"

namespace quorvanel {

inline constexpr size_t MAX_EXECUTE_NOW_ISSUES = 10;

// A routed issue has a task the development engine is working on now.
class IssueTaskBusyError : public ConflictError {
 public:
  using ConflictError::ConflictError;
};

// "template" for a non-empty list, "plan" for an empty one.
std::string needs_explicit_plan(const nlohmann::ordered_json& issues);

// {route "execute_now", issue_ids, execute_now {task_id, task}}. Throws InvalidInputError
// "issue_ids is empty" / "no valid issues resolved from issue_ids", IssueTaskBusyError, the
// task list's errors (nothing changed then) and the issue store's.
nlohmann::ordered_json route_issue_fix(const std::filesystem::path& project_dir,
                                       const std::vector<std::string>& issue_ids);

// The issue's affected files (its own `affected_files`, else those of its `ai_analysis`) as
// project-relative paths inside the project, first-seen order; absolute paths outside the
// project, paths leading out with "..", blanks and non-text entries are dropped.
std::vector<std::string> issue_affected_files(const nlohmann::ordered_json& issue,
                                              const std::filesystem::path& project_dir);
// The execution contract of an execute-now task over `issues`.
nlohmann::ordered_json build_issue_exec_contract(const std::string& task_id, const nlohmann::ordered_json& issues,
                                                 const std::filesystem::path& project_dir);
// One plan step per issue (s1, s2, ...).
nlohmann::ordered_json build_issue_plan_steps(const nlohmann::ordered_json& issues,
                                              const std::filesystem::path& project_dir);

// The task list for an answer: a missing or damaged file reads as empty.
nlohmann::ordered_json load_issue_tasks(const std::filesystem::path& project_dir);
// `id`, `issue_id` or an element of `issue_ids` is the issue id (as text).
bool task_matches_issue(const nlohmann::ordered_json& task, const std::string& issue_id);
// Takes the issues out of the tasks that carry them (`issue_id` is one of them or `issue_ids`
// holds one; also the task whose id is `drop_id`): a task shared with other issues keeps
// those, one left with none is dropped. Throws IssueTaskBusyError (the list unchanged as far
// as the caller writes nothing) when such a task is `in_progress`. Answers whether it changed.
bool detach_issues_from_tasks(nlohmann::ordered_json& tasks, const std::set<std::string>& issue_ids,
                              const std::string& drop_id = "");
// detach_issues_from_tasks for one issue on the stored list. A missing or damaged list is left
// as it is, and failures are logged, except IssueTaskBusyError, which is raised.
void remove_issue_tasks(const std::filesystem::path& project_dir, const std::string& issue_id);

// "plan_ready" with a plan, else a durable previous status, else "analyzed" with an analysis
// or fix suggestion, else "pending".
std::string fallback_issue_status(const nlohmann::ordered_json& issue);

// {type "issue_update", data {issue_id, status, title}} through the engine's emit hook;
// failures (and a missing hook) are logged.
void emit_issue_update(const std::string& project_id, const std::string& issue_id, const std::string& status,
                       const std::string& title = "");

// The fix run start of the issue routes: the first issue "executing" (announced), the queue
// start event, then the engine's resume_bug_fix to its end. On failure (a missing hook
// included) the first issue takes its fallback status. Never throws.
http::Task<void> start_issue_queue(std::string project_id, std::filesystem::path project_dir,
                                   std::string first_issue_id);

}  // namespace quorvanel
