// backend/projects/validation_plan_service.h: whether a task's result must be validated for
// the business goal, and how far that validation has got.
//
// A task record of the feature, issue or chat execution list may carry a ValidationPlan under
// `validation_plan`: {required, status, evidence, task_ids}. When the development engine
// accepts a task whose plan is required and open, a validation task (a test task that checks
// the delivered result, `validation_for` naming the subject task) is appended to the same
// list; its result is written back onto the subject task as evidence and status. Features of
// a milestone domain that already passed mark the domain for revalidation in
// `.kelvory/milestone-revalidation.json` ({domain: {status "dirty"|"clean",
// dirty_feature_ids, validation_task_ids, updated_at}}); the mark clears when the feature's
// validation passes.
//
// The operations on task lists change the records they are given; the caller loads and saves
// the list (task_lists::modify_list). Task ids are compared by their text forms (3 equals
// "3"; 3.0 is "3.0"). The revalidation file is written atomically under its lock
// (`milestone-revalidation.json.lock`); a file that does not hold an object reads as empty
// and is set aside (renamed ".broken-...") before the next write instead of being replaced.
//
// Threads: any thread; the functions that take a project folder read or write its files, so
// not the event loop.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

class SystemPath;

inline constexpr std::array<std::string_view, 8> VALIDATION_STATUSES{
    "missing", "skipped", "queued", "running", "passed", "failed", "manual_accepted", "manual_required"};

// {required, status, evidence [], task_ids []}: the status normalised, or missing when
// required and skipped when not (a plan that is not required is never missing).
nlohmann::ordered_json default_validation_plan(bool required = false,
                                               const std::optional<nlohmann::ordered_json>& status = std::nullopt);
// The trimmed text when it is a valid status, else "missing".
std::string normalize_status(const nlohmann::ordered_json& value);
// A well-formed plan: a non-object gives the default plan; evidence keeps objects, each once
// (equal JSON with sorted keys counts as the same); task_ids each once by text form, empty
// ones dropped; other keys of the plan are kept after the four.
nlohmann::ordered_json normalize_validation_plan(const nlohmann::ordered_json& plan, bool required_default = false);
// Normalises `task["validation_plan"]` in place and returns it.
nlohmann::ordered_json& ensure_validation_plan(nlohmann::ordered_json& task, bool required_default = false);
// Replaces `task["validation_plan"]` with a new default plan and returns it.
nlohmann::ordered_json& attach_validation_plan(nlohmann::ordered_json& task, bool required,
                                               const std::optional<nlohmann::ordered_json>& status = std::nullopt);

bool task_is_validation_task(const nlohmann::ordered_json& task);
bool ids_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// feature: one more than the largest whole-number id (1 when none); issue and chat: the
// subject's id, "_validation_" and the first number from 1 that is free.
nlohmann::ordered_json next_validation_task_id(const nlohmann::ordered_json& tasks,
                                               const nlohmann::ordered_json& subject_id, const std::string& queue);
// A new validation task for the subject (not appended).
nlohmann::ordered_json build_validation_task(const nlohmann::ordered_json& subject, const nlohmann::ordered_json& tasks,
                                             const std::string& queue);

// After the subject task was accepted: appends a validation task to `tasks` and answers it, or
// nullopt when none is due (a validation task itself, a plan not required, or already
// passed, queued, running, manual_accepted, or a live validation task for it exists; the plan
// then shows queued). `subject` may be an element of `tasks`: it is changed before the list
// grows. With a project folder, feature-queue subjects of a milestone domain mark the domain
// dirty (a domain that already passed makes the plan required).
std::optional<nlohmann::ordered_json> enqueue_validation_task_for_completed(
    nlohmann::ordered_json& tasks, nlohmann::ordered_json& subject, const std::string& queue,
    const std::optional<std::filesystem::path>& project_dir = std::nullopt);

// After a validation task was accepted or failed: records the result on each subject task it
// validates (evidence, task id, status passed when every validation task for the subject
// passes, failed when one failed or this result is a failure, else queued) and answers the
// ids of the subjects updated. An equal evidence item (same type, task, run and result) is
// not added twice. The queue defaults to the validation task's `queue`.
std::vector<nlohmann::ordered_json> update_validation_plan_from_validation_task(
    nlohmann::ordered_json& tasks, const nlohmann::ordered_json& validation_task, bool passed,
    const std::string& test_run_id = "", const std::optional<std::filesystem::path>& project_dir = std::nullopt,
    const std::string& queue = "");

// "issue" for issue-task-list.json, "chat" for chat-execute-task-list.json, else "feature".
std::string queue_from_file(const std::filesystem::path& task_list_path);
// The current UTC time, 2026-01-02T03:04:05.678Z.
std::string utc_now();

SystemPath milestone_revalidation_path(const std::filesystem::path& project_dir);
// The revalidation object; {} when the file is missing, unreadable or holds no object.
nlohmann::ordered_json load_milestone_revalidation(const std::filesystem::path& project_dir);
// Replaces the whole file (an object). Throws std::system_error and LockTimeoutError.
void save_milestone_revalidation(const std::filesystem::path& project_dir, const nlohmann::ordered_json& data);
// Whether the domain is among the passed milestone domains; false for an empty domain and
// when the milestone status cannot be read.
bool is_milestone_domain_passed(const std::filesystem::path& project_dir, const std::string& domain);
// Moves the feature to the end of the domain's dirty list, adds the validation task id when
// given, status dirty. Nothing for an empty domain or feature id.
void mark_milestone_dirty(const std::filesystem::path& project_dir, const std::string& domain,
                          const nlohmann::ordered_json& feature_id,
                          const std::optional<nlohmann::ordered_json>& validation_task_id = std::nullopt);
// Removes the feature from the domain's dirty list; status clean when none remain. Nothing
// for an empty domain or feature id, or a domain without an entry.
void clear_milestone_dirty_feature(const std::filesystem::path& project_dir, const std::string& domain,
                                   const nlohmann::ordered_json& feature_id);

}  // namespace quorvanel
