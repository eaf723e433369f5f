// backend/foundation/stores/task_lists.h: the one reader and writer of a project's four task list files
// (`.kelvory/feature-list.json`, `issue-task-list.json`, `bug-task-list.json`,
// `chat-execute-task-list.json`) and the rules every task record follows (ids, statuses).
//
// A list file is a JSON array of task records (UTF-8, 2-space indentation, non-ASCII kept);
// an object holding the array under `features`, or a single task object with an `id`, is
// read as well, and the next write stores the array. Readers that only show or pick tasks use
// load_features(), which reads a file it cannot parse as an empty list. Every writer goes
// through modify_list() or save_list(): one read-modify-write under the file's lock
// (`<file>.lock`, shared by threads and processes), written atomically (temporary file,
// fsync, rename). A stored file that does not parse is never replaced: the writer fails with
// TaskListDamagedError and the file stays as it is until set_damaged_list_aside() moves it.
//
// Threads: any thread but the event loop (every function that takes a path reads or writes
// the file); the record helpers at the end from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/utils/error_kinds.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel::task_lists {

enum class TaskList { feature, issue, bug, chat };
inline constexpr std::array<TaskList, 4> kAllTaskLists{TaskList::feature, TaskList::issue, TaskList::bug,
                                                       TaskList::chat};

// "feature-list.json", "issue-task-list.json", "bug-task-list.json", "chat-execute-task-list.json".
std::string_view file_name(TaskList list);
// The queue a list serves: "feature", "issue", "chat"; the bug list has none ("").
std::string_view queue_name(TaskList list);
// <project_dir>/.kelvory/<file name>, the place every function below that takes a project
// reads and writes through the file layer.
SystemPath list_file(const std::filesystem::path& project_dir, TaskList list);
// The same place checked now, for one use (a plain path for callers that still take one).
std::filesystem::path list_path(const std::filesystem::path& project_dir, TaskList list);

// ---- reading for display and selection ----

// The task objects of a list file, key order kept. Accepted forms: a JSON array (entries that
// are not objects are dropped), an object holding the array under `features`, a single task
// object with an `id`. A missing file gives an empty list; a file that can't be read or
// parsed, or holds anything else, gives an empty list (an unreadable or unparsable one with
// an error in the log). Throws Utf8DecodeError when the file is not UTF-8 text.
nlohmann::ordered_json load_features(const std::filesystem::path& path);
nlohmann::ordered_json load_features(const SystemPath& file);
nlohmann::ordered_json load_list(const std::filesystem::path& project_dir, TaskList list);

// ---- writing ----

// A writer refused to touch a list file that exists but holds no readable task list
// (truncated, not JSON, not UTF-8, another shape): writing would lose what it holds.
class TaskListDamagedError : public ConflictError {
 public:
  using ConflictError::ConflictError;
};

// The tasks as a writer sees them: a missing or blank file is an empty list; the accepted
// forms above give their task objects; anything else throws TaskListDamagedError. Callers
// that change the list hold its lock (modify_list does).
nlohmann::ordered_json read_list_for_update(const std::filesystem::path& path);
nlohmann::ordered_json read_list_for_update(const SystemPath& file);

// One read-modify-write under the file's lock: `change` gets the tasks (array form) and
// answers whether to write them back. Answers whether the file was written. Throws
// TaskListDamagedError (nothing written, `change` not called), LockTimeoutError when the lock
// stays taken for 30 s, std::system_error when the write fails (the old file is kept), and
// whatever `change` throws (nothing written).
bool modify_list(const std::filesystem::path& path,
                 const std::function<bool(nlohmann::ordered_json& tasks)>& change);
bool modify_list(const SystemPath& file, const std::function<bool(nlohmann::ordered_json& tasks)>& change);
bool modify_list(const std::filesystem::path& project_dir, TaskList list,
                 const std::function<bool(nlohmann::ordered_json& tasks)>& change);

// Replaces the whole list (an array of task objects) under the file's lock. Refuses, with
// TaskListDamagedError and nothing written, while the stored file is damaged, and a
// `tasks` value that is not an array.
void save_list(const std::filesystem::path& path, const nlohmann::ordered_json& tasks);
void save_list(const SystemPath& file, const nlohmann::ordered_json& tasks);
void save_list(const std::filesystem::path& project_dir, TaskList list, const nlohmann::ordered_json& tasks);

// The explicit repair of a damaged list: under the file's lock, renames the file to
// "<name>.broken-YYYYMMDD_HHMMSS" beside it and answers the new path, so the next writer
// starts an empty list. nullopt (nothing moved) when the file is missing or readable.
std::optional<std::filesystem::path> set_damaged_list_aside(const std::filesystem::path& path);
std::optional<std::filesystem::path> set_damaged_list_aside(const SystemPath& file);

// ---- task records ----

// The statuses a task record may carry, in the order of the status table.
inline constexpr std::array<std::string_view, 9> kTaskStatuses{
    "pending", "in_progress", "awaiting_verification", "completed", "pending_retry",
    "failed",  "blocked",     "wontfix",               "cancelled"};

// An id as text, the way readers compare ids: 7 and "7" are the same task; other values as
// one-line JSON, null as "".
std::string task_id_text(const nlohmann::ordered_json& id);
bool same_task_id(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);
// The id as a whole number: an integer, a number without fraction (3.0) or text of digits
// ("7", " 7 "); nullopt for anything else.
std::optional<long long> whole_number_id(const nlohmann::ordered_json& id);
// One more than the largest id of the list that is a whole number (1 when none is), so that a
// new numeric id never meets an existing one, not even in its text form ("7").
long long next_numeric_id(const nlohmann::ordered_json& tasks);
// The first task whose `id` is the same as `id`, or nullptr.
nlohmann::ordered_json* find_task(nlohmann::ordered_json& tasks, const nlohmann::ordered_json& id);
const nlohmann::ordered_json* find_task(const nlohmann::ordered_json& tasks, const nlohmann::ordered_json& id);

// The task's `status`; "pending" when it is absent, null or not text.
std::string task_status(const nlohmann::ordered_json& task);
// `passes` true (false when absent or not a boolean).
bool task_passes(const nlohmann::ordered_json& task);
// Final for milestone triggering: `passes` true or status failed, wontfix or cancelled.
bool is_milestone_final(const nlohmann::ordered_json& task);
// Counted in progress totals: every status but failed, blocked, wontfix and cancelled.
bool counts_toward_progress(const nlohmann::ordered_json& task);
// The statuses the coding session owns (failed, completed, in_progress, pending_retry,
// awaiting_verification); any other status an agent writes on the active task is restored.
bool is_session_owned_status(std::string_view status);
// The display title: the first non-empty of `title`, `name`, `description` and the first step.
std::string task_display_title(const nlohmann::ordered_json& task);
// The task belongs to the issue when `issue_id` is it or `issue_ids` holds it.
bool task_belongs_to_issue(const nlohmann::ordered_json& task, std::string_view issue_id);

}  // namespace quorvanel::task_lists
