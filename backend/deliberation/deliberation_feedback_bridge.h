// backend/deliberation/deliberation_feedback_bridge.h: outcomes of tasks that came from a
// deliberation, carried back to that deliberation's decision ledger.
//
// A task carries its `deliberation_source` ({source_session_id, decision_entry_id, plan_id,
// doc_path, source_module}) as its own field or in exec_contract.origin_ref. The executing
// side reports with that source and a status; the report goes to the named session, else to
// the most recently modified session whose ledger holds the plan id or the document path.
// Each report carries a dedupe key (status, session, entry, plan, document, task, caller), so
// the same outcome reported twice by the same caller is stored once.
//
//   DeliberationFeedbackArgs args{.task_id = "7", .plan_id = plan_id, .received_from = "x"};
//   bool taken = record_execution_completed(project_dir, source, args);   // blocking
//   post_deliberation_feedback(project_dir, source, "execution_started", args);  // pool
//
// Best effort: nothing here throws; a failure is logged at debug level and answers false, and
// a report no session takes is dropped.
//
// Threads: record_* read and write session files (the update goes through the deliberation
// service, which owns the sessions): any thread but the event loop. post_deliberation_feedback
// from any thread, the event loop included: the report and its candidate search run on the
// worker pool.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

struct DeliberationFeedbackArgs {
  nlohmann::ordered_json task_id;  // any value; sent as its text
  std::string plan_id;
  std::string doc_path;
  std::optional<nlohmann::ordered_json> test_commands;  // lists, or absent
  std::optional<nlohmann::ordered_json> passed;
  std::optional<nlohmann::ordered_json> failed;
  std::string failure_summary;
  std::optional<nlohmann::ordered_json> files_changed;
  std::string received_from;
};

// The five source keys as text (session under source_session_id, else session_id;
// source_module "deliberation" when missing), empty ones removed; {} for a non-object.
nlohmann::ordered_json normalize_deliberation_source(const nlohmann::ordered_json& source);
// The task's own normalised source, else the one in exec_contract.origin_ref; {} for none.
nlohmann::ordered_json source_from_task(const nlohmann::ordered_json& task);

// Whether one session recorded the report. False at once (nothing read) for an empty source
// without plan id and document path.
bool record_feedback(const std::filesystem::path& project_dir, const nlohmann::ordered_json& source,
                     std::string_view status, const DeliberationFeedbackArgs& args);
bool record_execution_started(const std::filesystem::path& project_dir, const nlohmann::ordered_json& source,
                              const DeliberationFeedbackArgs& args);
bool record_execution_completed(const std::filesystem::path& project_dir, const nlohmann::ordered_json& source,
                                const DeliberationFeedbackArgs& args);
bool record_execution_failed(const std::filesystem::path& project_dir, const nlohmann::ordered_json& source,
                             const DeliberationFeedbackArgs& args);
bool record_verification_passed(const std::filesystem::path& project_dir, const nlohmann::ordered_json& source,
                                const DeliberationFeedbackArgs& args);
bool record_verification_failed(const std::filesystem::path& project_dir, const nlohmann::ordered_json& source,
                                const DeliberationFeedbackArgs& args);

// record_feedback on the worker pool, fire and forget. False when nothing was queued: the
// report can reach no ledger (empty source, no plan id, no document path) or the pool refused
// it (logged).
bool post_deliberation_feedback(const std::filesystem::path& project_dir, const nlohmann::ordered_json& source,
                                std::string status, DeliberationFeedbackArgs args);

// The id of the newest session file (by modification time) whose ledger holds `plan_id` (as
// an entry's plan_id) or `doc_path` (as its plan_file, else its doc_path), leaving out
// `excluded`; nothing without plan id and document path.
std::optional<std::string> find_feedback_candidate_session(const std::filesystem::path& project_dir,
                                                           std::string_view plan_id, std::string_view doc_path,
                                                           std::string_view excluded = {});

}  // namespace quorvanel
