// backend/projects/plan_to_tasks_service.h: an approved plan becomes tasks.
//
// convert_plan_to_tasks turns every step of the plan that is neither completed nor converted
// into one TaskRecord of the feature list or the issue task list, each with an execution
// contract (ExecContract: the step's scope and acceptance criteria, the repository's HEAD and
// the paths already changed at conversion) and a validation plan, links each step to its task
// (`task_id`), moves the plan to in_progress and, for a plan made from issues, records the
// issues on the plan and sets them executing.
//
// The task list is extended in one read-modify-write under its lock (task_lists::modify_list);
// a list that exists but holds no readable task list is refused (TaskListDamagedError) and
// left as it is. git runs as child processes with argument lists and time-outs (5 s for
// rev-parse, 10 s for each listing), with NUL-separated output so that paths outside ASCII
// come back as they are; git missing, failing or timing out only leaves the baseline empty
// or shorter.
//
// Threads: any thread but the event loop (files and git child processes block; routes reach it
// through run_blocking(), so it runs on the worker pool).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvanel {

// The repository state a contract starts from: HEAD ("" when unknown), then the paths changed
// against HEAD followed by the untracked files that are not ignored.
struct ContractBaseline {
  std::string baseline_sha;
  std::vector<std::string> pre_existing_dirty;
};
ContractBaseline capture_contract_baseline(const std::filesystem::path& project_dir);

// "issue" or "feature" for a target queue name (trimmed, lower case: issue, issue-task,
// issue-task-list, issue-task-list.json, engineering; feature, feature-list,
// feature-list.json, product); nullopt for any other name.
std::optional<std::string> resolve_target_queue(const std::string& name);

// The task records made, in step order (possibly none). Throws InvalidInputError
// "Plan not found: <id>", "Plan must be approved before conversion, current: <status>" and
// "Unknown target_queue: <name>" (nothing written), TaskListDamagedError (nothing written),
// and the file-system errors of the writes.
nlohmann::ordered_json convert_plan_to_tasks(const std::filesystem::path& project_dir, const std::string& plan_id,
                                             const std::optional<std::string>& target_queue = std::nullopt);

}  // namespace quorvanel
