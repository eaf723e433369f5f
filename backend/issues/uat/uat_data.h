// backend/issues/uat/uat_data.h: the acceptance testing of one project on disk (`uat_data`).
//
// Folder `.kelvory/uat` of the project:
//   acceptance-plan.json   the acceptance plan: modules > sub_modules > steps, each step with
//                          its pass or fail result, and the plan's `statistics`;
//   error-reports.json     {"reports": [UatErrorReport, ...]} in filing order, never removed;
//   screenshots/           the screenshots of the reports (written by the acceptance routes);
//   debug_response.txt     the last plan answer that did not parse (the acceptance agent).
// Files are written whole (UTF-8, non-ASCII kept, 2-space indentation), atomically, and every
// read-modify-write holds the file's lock (lock_path_for of the file, shared by threads and
// processes), so the routes and the agent's worker thread never lose each other's changes.
// Times are local ISO 8601 without a zone (microseconds left out when zero).
//
// Loads never fail: a missing, oversized or unparsable file reads as no plan / no reports
// (logged). Writers never replace what they could not read: a change of an error file that
// exists but does not hold reports fails with UatStoreError and leaves it as it is.
//
// A job of the acceptance agent passes its write guard (UatWriteGuard) to every change it
// makes; the guard is asked under the file's lock, and a guard that answers false (the job was
// stopped or replaced) fails the change with UatJobStoppedError before anything is written.
//
// Threads: any thread but the event loop (every function reads or writes files).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/utils/project_system_files.h"

namespace quorvanel::uat_data {

// A store file larger than this is not read (treated as unreadable).
inline constexpr size_t kUatMaxFileBytes = 32 * 1024 * 1024;

// A refused operation with its message ("验收计划不存在", "步骤 X 不存在", "错误 X 不存在",
// "错误报告文件不存在", "读取错误报告文件失败: ...").
class UatStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The missing plan or step of the two step operations (the routes answer 404).
class UatNotFoundError : public UatStoreError {
 public:
  using UatStoreError::UatStoreError;
};
// The write guard refused: the job that asked was stopped or replaced; nothing was written.
class UatJobStoppedError : public std::runtime_error {
 public:
  UatJobStoppedError() : std::runtime_error("任务已被用户取消") {}
};

// Answers whether the caller may still write; empty: always.
using UatWriteGuard = std::function<bool()>;

SystemPath uat_dir(const std::filesystem::path& project_dir);
SystemPath plan_file(const std::filesystem::path& project_dir);
SystemPath errors_file(const std::filesystem::path& project_dir);
SystemPath screenshots_dir(const std::filesystem::path& project_dir);

// Creates `.kelvory/uat` and its `screenshots` folder; returns the `uat` folder.
SystemPath init_uat_dir(const std::filesystem::path& project_dir);

// ---- the plan ----
std::optional<nlohmann::ordered_json> load_acceptance_plan(const std::filesystem::path& project_dir);
// Sets `statistics` and `updated_at` in `plan` and writes it over the previous plan.
void save_acceptance_plan(const std::filesystem::path& project_dir, nlohmann::ordered_json& plan,
                          const UatWriteGuard& guard = {});
// Marks the first step with the id passed or failed with `notes`; UatNotFoundError without a
// plan or step.
void update_step_status(const std::filesystem::path& project_dir, const std::string& step_id, bool passed,
                        const std::string& notes = "");
// "pass", "fail" or "reset" on every step whose id is listed; the matched count (the plan is
// rewritten also when nothing matched). UatNotFoundError without a plan;
// std::invalid_argument for another action.
int batch_update_steps(const std::filesystem::path& project_dir, const std::vector<std::string>& step_ids,
                       const std::string& action);
// Removes the plan file; false when there was none.
bool delete_acceptance_plan(const std::filesystem::path& project_dir);
// {total_modules, total_sub_modules, total_steps, passed_steps, failed_steps, pending_steps,
// completion_rate} of a plan object.
nlohmann::ordered_json calculate_statistics(const nlohmann::ordered_json& plan);
// The stored statistics; zeros without a plan; {} for a plan without statistics.
nlohmann::ordered_json get_progress_stats(const std::filesystem::path& project_dir);

// ---- error reports ----
// The reports in file order (only those with `status` when given); [] when the file is
// missing or unreadable.
nlohmann::ordered_json load_error_reports(const std::filesystem::path& project_dir,
                                          const std::optional<std::string>& status = std::nullopt);
// The report with the id, or nullopt.
std::optional<nlohmann::ordered_json> find_error_report(const std::filesystem::path& project_dir,
                                                        const std::string& error_id);
// Appends the report (id "ERR_" + count + 1 in at least three digits, stepped up while taken;
// `created_at`; `status` "pending" unless it has one) and returns its id.
std::string save_error_report(const std::filesystem::path& project_dir, nlohmann::ordered_json report);

// The optional fields of update_error_status: an absent one leaves the stored field alone.
struct ErrorStatusFields {
  std::optional<nlohmann::ordered_json> ai_analysis;
  std::optional<std::string> fix_description;
  std::optional<nlohmann::ordered_json> modified_files;
  std::optional<nlohmann::ordered_json> test_result;
  // Further fields set as they are (fix_mode, scheduled_at, issue_id of a deferred fix).
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};
// Sets the status (and `fixed_at` for "fixed" and "failed") and the given fields.
void update_error_status(const std::filesystem::path& project_dir, const std::string& error_id,
                         const std::string& status, const ErrorStatusFields& fields = {},
                         const UatWriteGuard& guard = {});
// The same, only while the report still has the status `expected`: false (nothing written)
// when it has another one. What a stopper uses to put back a report the stopped job had taken.
bool update_error_status_if(const std::filesystem::path& project_dir, const std::string& error_id,
                            const std::string& expected, const std::string& status,
                            const ErrorStatusFields& fields = {});
// Stores the analysis: status "analyzed", `ai_analysis`, `analyzed_at`.
void update_error_analysis(const std::filesystem::path& project_dir, const std::string& error_id,
                           const nlohmann::ordered_json& analysis, const UatWriteGuard& guard = {});
// Appends a screenshot path to the report's `screenshots`; false (nothing written) when no
// report has the id or the file does not hold reports.
bool add_error_screenshot(const std::filesystem::path& project_dir, const std::string& error_id,
                          const std::string& relative_path);
// The oldest "pending" report by `created_at` (file order among equal times), or nullopt.
std::optional<nlohmann::ordered_json> get_next_pending_error(const std::filesystem::path& project_dir);
// {fixed_errors, pending_errors, total_errors, fixed_count, pending_count}.
nlohmann::ordered_json get_error_summary(const std::filesystem::path& project_dir);

}  // namespace quorvanel::uat_data
