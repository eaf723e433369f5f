// backend/issues/bugs/bug_store.h: the bug store, `.kelvory/bug-reports.json` of a project
// ({"reports": [BugRecord ...]}), and the bug task list `.kelvory/bug-task-list.json`.
//
// Every operation on the store holds the file's lock (`bug-reports.json.lock`, shared by
// threads and processes); every change rewrites the file atomically. A file that cannot be
// read or parsed reads as empty (logged) and is set aside (".broken-" suffix) before the next
// write instead of being overwritten. The task list goes through task_lists::modify_list.
//
// Bug ids are "bug_" + the local date (YYYYmmdd) + "_" + a sequence of at least three digits:
// one more than the highest sequence of that day in the store, so that an id is never given
// twice while its record (or a later one of the day) exists, deletes included.
//
// A bug's fix is carried by an issue (bugs/bug_fix.h): the record's `issue_id` names it.
//
// Threads: any thread but the event loop (files under their lock); bug_requirement_text and
// next_bug_id from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "backend/utils/project_system_files.h"
#include "backend/utils/time_format.h"

namespace quorvanel {

struct NewBug {
  std::string source = "dev";
  std::string title;
  std::string description;
  std::string fix_mode = "immediate";
  nlohmann::ordered_json scheduled_at = nullptr;
  nlohmann::ordered_json screenshots = nlohmann::ordered_json::array();
};

SystemPath bug_reports_path(const std::filesystem::path& project_dir);

// The whole store ({"reports": [...]}); missing or damaged: empty.
nlohmann::ordered_json load_bug_reports(const std::filesystem::path& project_dir);
// Writes the object (a damaged stored file set aside first).
void save_bug_reports(const std::filesystem::path& project_dir, const nlohmann::ordered_json& data);
// Load, change, save under the file's lock.
void modify_bug_reports(const std::filesystem::path& project_dir,
                        const std::function<void(nlohmann::ordered_json& data)>& change);

// The id of a new bug of the day of `now` beside the stored `reports`.
std::string next_bug_id(const nlohmann::ordered_json& reports, SystemTime now);

// Appends one record ("pending", no analysis, no feature or issue) and returns it.
nlohmann::ordered_json create_bug_report(const std::filesystem::path& project_dir, const NewBug& bug,
                                         SystemTime now = std::chrono::system_clock::now());
// Sets the fields and renews `updated_at`; nullopt (and no write) for an unknown id.
std::optional<nlohmann::ordered_json> update_bug_report(const std::filesystem::path& project_dir,
                                                        const std::string& bug_id,
                                                        const nlohmann::ordered_json& fields);
std::optional<nlohmann::ordered_json> get_bug_report(const std::filesystem::path& project_dir,
                                                     const std::string& bug_id);
// Records matching both filters when given, newest `created_at` first.
nlohmann::ordered_json list_bug_reports(const std::filesystem::path& project_dir,
                                        const std::optional<std::string>& source = std::nullopt,
                                        const std::optional<std::string>& status = std::nullopt);
// True when a record was removed.
bool delete_bug_report(const std::filesystem::path& project_dir, const std::string& bug_id);

// "[Bug修复] {title}", "问题描述: {description}", then root cause, fix plan and affected files
// of the analysis, each when present.
std::string bug_requirement_text(const nlohmann::ordered_json& bug);

// The bug task list: drops the bug's tasks that have not passed, appends {id (next numeric
// id), category "bugfix", description (the requirement text), priority 1, passes false,
// status "pending", bug_id} and answers the id. Throws task_lists::TaskListDamagedError
// (nothing written).
long long write_bug_task(const std::filesystem::path& project_dir, const nlohmann::ordered_json& bug);
// Removes the bug's tasks that have not passed; a missing or damaged list is left as it is
// and failures are logged.
void remove_bug_tasks(const std::filesystem::path& project_dir, const std::string& bug_id);

}  // namespace quorvanel
