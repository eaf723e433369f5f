/*
 * Builds decision entries and moves them through their execution and verification states, working
 * in place on the session JSON that the caller passes in. An entry starts as not_started and
 * unverified with no plan; attaching a plan fills in the plan id and file by which later reports
 * find the entry. Each report is matched to one entry, stored there under a deduplication key, and
 * then turned into status changes. Nothing here saves the session, so the caller has to do that
 * after a change.
 */
#include "backend/deliberation/deliberation_ledger.h"

#include <algorithm>

#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {
namespace ledger_write {

using oj = nlohmann::ordered_json;

// A missing key or a value that is not an array gives an empty array, so the list fields of a new
// entry are arrays whatever the preview held.
oj list_copy(const oj& source, const char* key) {
  auto it = source.find(key);
  return it != source.end() && it->is_array() ? *it : oj::array();
}

// A report value as a list: a list as it is, nothing or an empty value none, any other value
// a list of one.
oj as_list(const oj& report, const char* key) {
  auto it = report.find(key);
  if (it == report.end() || !json_truthy(*it)) return oj::array();
  if (it->is_array()) return *it;
  return oj::array({*it});
}

// A missing key reads as empty text, so the callers need only one test for both absent and empty.
std::string report_text(const oj& report, const char* key) {
  auto it = report.find(key);
  return it == report.end() ? std::string() : json_text(*it);
}

// A status outside these five changes nothing on the entry, though the report itself has been
// stored by then. A verification result also settles the execution status: passed implies
// completed, failed implies failed.
void apply_status(oj& entry, const std::string& status) {
  if (status == "execution_started") {
    entry["execution_status"] = "started";
  } else if (status == "execution_completed") {
    entry["execution_status"] = "completed";
    // Only unverified moves to pending. A completion that arrives after verification_passed
    // therefore leaves passed in place.
    if (text_field(entry, "verification_status") == "unverified") entry["verification_status"] = "pending";
  } else if (status == "execution_failed") {
    entry["execution_status"] = "failed";
  } else if (status == "verification_passed") {
    entry["execution_status"] = "completed";
    entry["verification_status"] = "passed";
  } else if (status == "verification_failed") {
    entry["execution_status"] = "failed";
    entry["verification_status"] = "failed";
  }
}

}  // namespace ledger_write
}  // namespace

using oj = nlohmann::ordered_json;
using namespace ledger_write;

oj create_decision_entry(const oj& session, const NewDecisionEntry& args, int64_t now_ms) {
  (void)session;
  // The conditional yields a temporary copy on either branch, and the const reference keeps it
  // alive until the function returns.
  const oj& preview = args.preview.is_object() ? args.preview : oj::object();
  // contains has to come first: operator[] on a const JSON object must not be given a missing key.
  oj audit = preview.contains("context_audit") && preview["context_audit"].is_object() ? preview["context_audit"]
                                                                                        : oj::object();
  oj claim_ids = list_copy(audit, "claim_ids");
  oj response_ids = list_copy(audit, "response_ids");
  // The chosen response counts as referenced even if the audit left it out. With ["r1", "r2"],
  // choosing "r3" gives ["r1", "r2", "r3"], while choosing "r2" changes nothing.
  if (!args.selected_response_id.empty() &&
      std::find(response_ids.begin(), response_ids.end(), oj(args.selected_response_id)) == response_ids.end())
    response_ids.push_back(args.selected_response_id);
  // For now_ms 1700000000123 the id is "decision_1700000000123" and created_at is 1700000000.123.
  // The starting values not_started and unverified are the exact words that
  // attach_plan_to_latest_decision and apply_status test for, so they must change together.
  return oj{{"entry_id", "decision_" + std::to_string(now_ms)},
            {"created_at", static_cast<double>(now_ms) / 1000.0},
            {"selected_provider", args.provider_id},
            {"selected_provider_name", args.selected_provider_name},
            {"selected_participant_id", args.selected_participant_id},
            {"selected_round_num", args.selected_round_num},
            {"selected_response_id", args.selected_response_id},
            {"referenced_brief_rounds", list_copy(preview, "referenced_brief_rounds")},
            {"referenced_response_ids", std::move(response_ids)},
            {"referenced_claim_ids", std::move(claim_ids)},
            {"unresolved_differences", list_copy(preview, "unresolved_differences")},
            {"unanswered_questions", list_copy(preview, "unanswered_questions")},
            {"missing_context_hints", list_copy(preview, "missing_context_hints")},
            {"instruction", args.instruction},
            {"plan_id", ""},
            {"plan_file", ""},
            {"execution_status", "not_started"},
            {"verification_status", "unverified"},
            {"verification_feedback", oj::array()},
            {"context_audit", std::move(audit)}};
}

void attach_plan_to_latest_decision(oj& session, const oj& plan) {
  // operator[] adds a null decision_ledger when the key is missing, so the session can gain that
  // key even when the function then returns early.
  oj& ledger = session["decision_ledger"];
  if (!ledger.is_array() || ledger.empty() || !json_truthy(plan) || !plan.is_object()) return;
  oj& entry = ledger.back();
  entry["plan_id"] = text_field(plan, "plan_id");
  std::string file = text_field(plan, "file_path");
  if (file.empty()) file = text_field(plan, "path");
  entry["plan_file"] = file;
  // An entry that already reports started, completed or failed keeps that status when a plan is
  // attached late or replaced.
  if (text_field(entry, "execution_status") == "not_started") entry["execution_status"] = "plan_generated";
}

oj apply_verification_feedback(oj& session, const oj& feedback, double now) {
  oj& ledger = session["decision_ledger"];
  if (!ledger.is_array() || ledger.empty()) return oj{{"error", "decision ledger is empty"}};
  // Feedback that is not an object is handled as an empty report: it lands on the newest entry
  // with the default status below.
  const oj report = feedback.is_object() ? feedback : oj::object();
  const std::string entry_id = trim(report_text(report, "decision_entry_id"));
  const std::string plan_id = report_text(report, "plan_id");
  const std::string doc_path = report_text(report, "doc_path");
  oj* entry = nullptr;
  if (!entry_id.empty()) {
    // An explicit entry is that entry or none: never another decision's.
    for (auto it = ledger.rbegin(); it != ledger.rend() && !entry; ++it)
      if (text_field(*it, "entry_id") == entry_id) entry = &*it;
    if (!entry) return oj{{"error", "decision entry not found"}};
  } else {
    // Searching from the back makes the newest match win. With entries A (plan p1), B (p2) and C
    // (no plan), a report for p1 goes to A and one for an unknown p9 falls through to C. The empty
    // checks matter because an entry without a plan holds empty text, which an empty plan_id would
    // otherwise match.
    for (auto it = ledger.rbegin(); it != ledger.rend() && !entry; ++it)
      if ((!plan_id.empty() && text_field(*it, "plan_id") == plan_id) ||
          (!doc_path.empty() && text_field(*it, "plan_file") == doc_path))
        entry = &*it;
    if (!entry) entry = &ledger.back();
  }
  std::string status = trim(report_text(report, "status"));
  // A report without a status counts as a failed verification, never as a success.
  if (status.empty()) status = "verification_failed";
  const std::string task_id = report_text(report, "task_id");
  std::string key = trim(report_text(report, "dedupe_key"));
  // The fallback key uses the entry's own plan id when the report names none. Status
  // verification_passed, plan p1, no document and task 7 give "verification_passed|p1||7".
  if (key.empty())
    key = status + "|" + (plan_id.empty() ? text_field(*entry, "plan_id") : plan_id) + "|" + doc_path + "|" + task_id;
  oj& records = (*entry)["verification_feedback"];
  if (!records.is_array()) records = oj::array();
  const bool known = std::any_of(records.begin(), records.end(),
                                 [&](const oj& r) { return text_field(r, "dedupe_key") == key; });
  if (!known) {
    const std::string source = report_text(report, "source_session_id");
    // plan_id and doc_path are stored as reported, even if empty, while the entry id and session
    // id are filled in from the matched entry and the session.
    records.push_back(oj{{"received_at", now},
                         {"plan_id", plan_id},
                         {"doc_path", doc_path},
                         {"decision_entry_id", entry_id.empty() ? text_field(*entry, "entry_id") : entry_id},
                         {"task_id", task_id},
                         {"source_session_id", source.empty() ? text_field(session, "session_id") : source},
                         {"received_from", report_text(report, "received_from")},
                         {"dedupe_key", key},
                         {"status", status},
                         {"test_commands", as_list(report, "test_commands")},
                         {"passed", as_list(report, "passed")},
                         {"failed", as_list(report, "failed")},
                         {"failure_summary", report_text(report, "failure_summary")},
                         {"files_changed", as_list(report, "files_changed")}});
  }
  // This stands outside the duplicate check on purpose of the rule that a repeated report still
  // sets the status.
  apply_status(*entry, status);
  // The caller gets a copy; changing it does not touch the ledger.
  return *entry;
}

}  // namespace quorvanel
