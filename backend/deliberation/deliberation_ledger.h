// backend/deliberation/deliberation_ledger.h: the writers of a session's decision ledger: the
// entry an adoption creates, the plan made from the newest decision, and the execution and
// verification reports that come back (deliberation_records.h reads the ledger and builds
// its reports).
//
//   oj entry = create_decision_entry(session, {.provider_id = "cl-1", .preview = preview}, now_ms);
//   session["decision_ledger"].push_back(entry);
//   oj updated = apply_verification_feedback(session, {{"status", "verification_passed"}}, now);
//
// A report lands on the entry it names (`decision_entry_id`), else on the newest entry whose
// plan id or plan file it names, else on the newest entry. A report whose explicit entry id
// names no entry is refused ("decision entry not found") rather than booked on another
// decision. The same report twice (same deduplication key) is stored once; its status is
// applied again.
//
// Threads: pure functions over the session record; callers hold the session's lock.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace quorvanel {

struct NewDecisionEntry {
  std::string provider_id;
  std::string instruction;
  int64_t selected_round_num = -1;
  std::string selected_response_id;
  std::string selected_participant_id;
  std::string selected_provider_name;
  // The adoption preview: referenced_brief_rounds, unresolved_differences,
  // unanswered_questions, missing_context_hints, context_audit.
  nlohmann::ordered_json preview = nlohmann::ordered_json::object();
};

// A new entry ("decision_" and the epoch milliseconds `now_ms`, created at now_ms / 1000).
nlohmann::ordered_json create_decision_entry(const nlohmann::ordered_json& session, const NewDecisionEntry& args,
                                             int64_t now_ms);
// The plan (`plan_id`, `file_path` else `path`) recorded on the newest entry; not_started
// becomes plan_generated. Nothing for an empty ledger or an empty plan.
void attach_plan_to_latest_decision(nlohmann::ordered_json& session, const nlohmann::ordered_json& plan);
// The updated entry, or {"error": "decision ledger is empty"} / {"error": "decision entry not found"}.
nlohmann::ordered_json apply_verification_feedback(nlohmann::ordered_json& session,
                                                   const nlohmann::ordered_json& feedback, double now);

}  // namespace quorvanel
