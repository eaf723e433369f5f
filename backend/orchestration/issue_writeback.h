// backend/orchestration/issue_writeback.h: where verification meets the project's issue
// records, and the checkpoint a milestone review shows the user.
//
// - The status write-back: when tasks are accepted or fail, the issues linked to them (by the
//   issue's `feature_id`, or through `issue_id` / `issue_ids` of an issue task) follow, and the
//   engine emits `issue_update` for each.
// - Verification issues: every failed check the engine reports becomes an issue record through
//   the issue store's deduplicating batch creation.
// - The issue task builder: the bug-fix loop turns an issue into a task of
//   `issue-task-list.json` (under the list's lock; a damaged list is refused, never replaced).
// - Checkpoint URLs and claims: the links of the running project (front end, health check, API
//   documentation) probed in-process, the seed account and the smoke-test tally. Probes go to
//   http/https addresses on localhost, 127.0.0.1 or ::1 only, 5 s each; any other address is
//   reported unreachable without a request.
//
// Every field read from agent-written JSON (issue tasks, issue records, project metadata) is
// type-checked; ids are compared as text; titles are cut by code points.
//
// Threads: all but verify_checkpoint_claims block (they read and rewrite files): call them off
// the event loop (run_blocking). verify_checkpoint_claims runs on the event loop and hands each
// file read and probe to the worker pool.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http/task.h"

namespace quorvanel {

class EventBus;

// Moves the issues linked to `task_ids` to `new_status` ("awaiting_verification", "fixed" or
// "failed" as the callers use it) and emits `issue_update` (origin "harness") for each. With an
// issue task file, the tasks' `issue_id` / `issue_ids` link issues too, and a task's
// `last_validation_errors` are copied into its issues (cleared instead for the statuses
// awaiting_verification, fixed and completed). Never throws: errors are logged.
void _update_issue_status_for_features(const std::string& project_id, const std::filesystem::path& project_dir,
                                       const std::vector<std::string>& task_ids, const std::string& new_status,
                                       EventBus& engine,
                                       const std::optional<std::filesystem::path>& issue_task_file = std::nullopt);

// One failed check as the engine reports it.
struct ValidationIssueInput {
  std::string stage;
  std::vector<std::string> issues;
  nlohmann::ordered_json checks;  // null when none
  // Objects {message, location, rule or rule_id} or texts.
  nlohmann::ordered_json errors = nlohmann::ordered_json::array();
  nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
  std::string file;                    // "" when none
  nlohmann::ordered_json milestone;    // null when none
  nlohmann::ordered_json feature_id;   // null when none
  std::string trigger = "validation";
  std::string category = "validation";
  std::string severity = "error";
};

// One issue per text of `issues`, per error and per warning (severity "error" / "warning" for
// those two, whatever `severity` says), stored with create_issues_batch, which skips those that
// match an open issue; emits `issue_update` {issue_id, status, title} per issue created. Never
// throws: errors are logged.
void _create_issues_from_validation_event(const std::string& project_id, const std::filesystem::path& project_dir,
                                          EventBus& engine, const ValidationIssueInput& input);

// Makes sure the issue has an open task in `issue-task-list.json`: nothing happens when a task
// with its `issue_id` is not yet passed; otherwise every task of the issue is replaced by a
// fresh pending one (id = the issue id, category "issuefix"), and the issue's `feature_id` is
// set to its id. Throws task_lists::TaskListDamagedError for a list that exists but holds no
// task list, std::invalid_argument for an issue without an id, and file and lock errors.
void _ensure_issue_task_exists(const std::filesystem::path& project_dir, const nlohmann::ordered_json& issue);

// {frontend_url, backend_url, backend_docs_url, links}: the allocated ports on localhost first,
// else the `frontend_url` / `backend_url` of the metadata's `dev_command`; links {url, label,
// type} of type "frontend", "health" and "docs", each only when its URL exists.
nlohmann::ordered_json _get_checkpoint_urls(const std::filesystem::path& project_dir,
                                            const nlohmann::ordered_json& dev_command);

// {links (each with `reachable`), seed_account ({username, password} or null), smoke_results
// ({total, passed} or null), backend_docs_url (null when the docs link did not answer)}.
// A probe counts as reachable when an answer below 400 came within 5 s. Never throws for an
// unreachable link.
http::Task<nlohmann::ordered_json> verify_checkpoint_claims(std::filesystem::path project_dir,
                                                            nlohmann::ordered_json urls,
                                                            nlohmann::ordered_json milestone,
                                                            std::optional<nlohmann::ordered_json> gate = std::nullopt);

// Whether a checkpoint link may be probed: http or https to localhost, 127.0.0.1 or [::1]
// (any port), with no user part and nothing the host could hide behind.
bool is_local_checkpoint_url(std::string_view url);

}  // namespace quorvanel
