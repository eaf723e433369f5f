// backend/foundation/stores/issue_data.h: the issue store, `.kelvory/issue-reports.json` of a project.
//
// The file is an object whose list `reports` holds the IssueRecord objects in creation
// order (other top-level keys are kept). Every change rewrites the file atomically. What was
// last parsed of the file (and what the store last wrote) is kept, shared, for the most
// recently used stores and reused while the file is unchanged (the same device, inode, size
// and modification and change times in ns), so reads do not parse the file again; a read
// that finds the file unchanged takes no lock. All other operations on one project's file
// hold that file's lock (`issue-reports.json.lock`, shared by threads and processes), so
// parallel changes never
// lose one another. A file that cannot be parsed reads as empty and is set aside (renamed
// with a ".broken-" suffix) before the next write instead of being overwritten.
//
// Threads: any thread but the event loop (every operation reads or rewrites the file under its
// lock).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/utils/time_format.h"

namespace quorvanel {

// Statuses that close an issue ("fixed", "wontfix", "cancelled").
bool is_closed_issue_status(const std::string& status);
// Statuses never restored as durable ("fixing", "planning", "analyzing", "executing",
// "queued_for_fix").
bool is_transient_issue_status(const std::string& status);

// trigger "user"; milestone, feature_id, evaluation_score, dimension null.
nlohmann::ordered_json default_issue_context();

// The file as one shared, read-only snapshot: the object, its records newest `created_at`
// first (ties in file order) and each of them as compact JSON text (invalid UTF-8 replaced).
struct IssueStoreSnapshot {
  nlohmann::ordered_json data;  // the whole object; `reports` is always an array
  std::vector<const nlohmann::ordered_json*> newest_first;  // into data["reports"], objects only
  std::vector<std::string> newest_first_json;  // the same records, dumped
};
// The snapshot of the file as it stands (the bug store taken over when the file is missing,
// ids repaired); the same object for as long as the file is unchanged.
std::shared_ptr<const IssueStoreSnapshot> issue_store_snapshot(const std::filesystem::path& project_dir);
// Drops every kept snapshot (tests).
void reset_issue_store_cache();

// The whole file (the bug store taken over when the file is missing, ids repaired).
nlohmann::ordered_json load_issues(const std::filesystem::path& project_dir);
// Repairs ids, then writes the object.
void save_issues(const std::filesystem::path& project_dir, nlohmann::ordered_json data);
// Load, change, save under the file's lock, for callers that edit the list themselves.
void modify_issues(const std::filesystem::path& project_dir,
                   const std::function<void(nlohmann::ordered_json& data)>& change);

struct NewIssue {
  std::string source;
  std::string title;
  std::string description;
  nlohmann::ordered_json category = "other";
  nlohmann::ordered_json severity = "warning";
  nlohmann::ordered_json fix_suggestion = nullptr;
  nlohmann::ordered_json fix_mode = "immediate";
  nlohmann::ordered_json scheduled_at = nullptr;
  nlohmann::ordered_json screenshots = nlohmann::ordered_json::array();
  std::optional<nlohmann::ordered_json> context;  // default_issue_context() when absent
  nlohmann::ordered_json status = "pending";
  nlohmann::ordered_json ai_analysis = nullptr;
};
// Appends one record and returns it.
nlohmann::ordered_json create_issue(const std::filesystem::path& project_dir, const NewIssue& issue);

// Items: objects with the NewIssue fields as keys plus an optional top-level `issue_code`.
// Items that duplicate an open issue (or an earlier item) are skipped. Returns the records.
nlohmann::ordered_json create_issues_batch(const std::filesystem::path& project_dir,
                                           const nlohmann::ordered_json& items);
// The same; {"created": records, "duplicates": [{"existing_issue_id", "title", "status"}]}.
nlohmann::ordered_json create_issues_batch_with_report(const std::filesystem::path& project_dir,
                                                       const nlohmann::ordered_json& items);

// Sets the fields of the first record with the id and renews `updated_at`; nullopt (and no
// write) for an unknown id.
std::optional<nlohmann::ordered_json> update_issue(const std::filesystem::path& project_dir,
                                                   const std::string& issue_id,
                                                   const nlohmann::ordered_json& fields);
std::optional<nlohmann::ordered_json> get_issue(const std::filesystem::path& project_dir,
                                                const std::string& issue_id);
// Records equal in each given field, newest `created_at` first.
nlohmann::ordered_json list_issues(const std::filesystem::path& project_dir,
                                   const std::optional<std::string>& source = std::nullopt,
                                   const std::optional<std::string>& status = std::nullopt,
                                   const std::optional<std::string>& category = std::nullopt);
// Removes every record with the id; true when one was removed.
bool delete_issue(const std::filesystem::path& project_dir, const std::string& issue_id);

// A fresh id unique against the stored ids and `extra_ids` (blank ones ignored).
std::string generate_issue_id(const std::filesystem::path& project_dir,
                              const std::vector<std::string>& extra_ids = {});
// "issue_" + YYYYMMDD_HHMMSS + "_" + milliseconds (UTC) at `now`, with "_1", "_2", ...
// appended while the id is in `known`.
std::string make_issue_id(SystemTime now, const std::set<std::string>& known);

// The durable status to restore after an execution: `previous_status` when set and not
// transient, else `status` when set and not transient, else nullopt.
std::optional<std::string> previous_status_for_execution(
    const std::optional<nlohmann::ordered_json>& record);

}  // namespace quorvanel
