// The decision ledger's writers: the entry of an adoption, the plan on the newest decision,
// and the reports: which entry they land on (an explicit entry id that names none is
// refused), their status transitions, deduplication and list fields.
#include "backend/deliberation/deliberation_ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/deliberation/deliberation_records.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;

oj ledger_session(std::vector<oj> entries) {
  oj s{{"session_id", "delib_0123456789ab"}, {"decision_ledger", oj::array()}};
  for (auto& e : entries) s["decision_ledger"].push_back(*ledger_entry_from_dict(e, 1.0));
  return s;
}

TEST(DecisionLedger, AnAdoptionCreatesAnEntryFromItsPreview) {
  const oj preview{{"referenced_brief_rounds", oj::array({0})},
                   {"unresolved_differences", oj::array({"d"})},
                   {"unanswered_questions", oj::array()},
                   {"missing_context_hints", oj::array({"h"})},
                   {"context_audit", {{"claim_ids", oj::array({"k1"})}, {"response_ids", oj::array({"r0", "r1"})}}}};
  const oj e = create_decision_entry(oj::object(), {.provider_id = "cl-1",
                                                    .selected_round_num = 2,
                                                    .selected_response_id = "r9",
                                                    .selected_participant_id = "slot_a",
                                                    .selected_provider_name = "Claude A",
                                                    .preview = preview},
                                     1700000000123);
  EXPECT_EQ(e["entry_id"], "decision_1700000000123");
  EXPECT_EQ(e["created_at"], 1700000000.123);
  EXPECT_EQ(e["selected_provider"], "cl-1");
  EXPECT_EQ(e["referenced_response_ids"], oj::array({"r0", "r1", "r9"}));
  EXPECT_EQ(e["referenced_claim_ids"], oj::array({"k1"}));
  EXPECT_EQ(e["missing_context_hints"], oj::array({"h"}));
  EXPECT_EQ(e["execution_status"], "not_started");
  EXPECT_EQ(e["verification_status"], "unverified");
  EXPECT_EQ(e.size(), 20u);
  EXPECT_EQ(*ledger_entry_from_dict(e, 5.0), e) << "the reader keeps an entry as written";
  // The selected response already seen is not repeated; an empty preview is fine.
  const oj seen = create_decision_entry(oj::object(), {.selected_response_id = "r0", .preview = preview}, 1);
  EXPECT_EQ(seen["referenced_response_ids"], oj::array({"r0", "r1"}));
  EXPECT_EQ(create_decision_entry(oj::object(), {}, 1)["context_audit"], oj::object());
}

TEST(DecisionLedger, APlanGoesOnTheNewestEntry) {
  oj s = ledger_session({{{"entry_id", "old"}}, {{"entry_id", "new"}, {"execution_status", "completed"}}});
  attach_plan_to_latest_decision(s, oj{{"plan_id", "plan-a"}, {"path", ".kelvory/plans/plan-a.md"}});
  EXPECT_EQ(s["decision_ledger"][1]["plan_id"], "plan-a");
  EXPECT_EQ(s["decision_ledger"][1]["plan_file"], ".kelvory/plans/plan-a.md");
  EXPECT_EQ(s["decision_ledger"][1]["execution_status"], "completed") << "a later status stays";
  EXPECT_EQ(s["decision_ledger"][0]["plan_id"], "");
  oj fresh = ledger_session({{{"entry_id", "e"}}});
  attach_plan_to_latest_decision(fresh, oj{{"plan_id", "p"}, {"file_path", "f.md"}, {"path", "g.md"}});
  EXPECT_EQ(fresh["decision_ledger"][0]["plan_file"], "f.md");
  EXPECT_EQ(fresh["decision_ledger"][0]["execution_status"], "plan_generated");
  attach_plan_to_latest_decision(fresh, oj::object());
  EXPECT_EQ(fresh["decision_ledger"][0]["plan_id"], "p");
  oj empty = ledger_session({});
  attach_plan_to_latest_decision(empty, oj{{"plan_id", "p"}});
  EXPECT_TRUE(empty["decision_ledger"].empty());
}

TEST(DecisionLedger, AReportLandsOnTheEntryItNames) {
  struct Case {
    oj report;
    std::string entry;  // the entry updated, or the error
  };
  const Case cases[] = {
      {{{"plan_id", "P"}, {"status", "execution_started"}}, "older"},
      {{{"doc_path", "docs/p.md"}, {"status", "execution_started"}}, "older"},
      {{{"status", "execution_started"}}, "newest"},
      {{{"decision_entry_id", "older"}, {"plan_id", "Q"}, {"status", "execution_started"}}, "older"},
      {{{"decision_entry_id", "gone"}, {"plan_id", "P"}, {"status", "execution_started"}}, "decision entry not found"},
  };
  for (const auto& c : cases) {
    oj s = ledger_session({{{"entry_id", "older"}, {"plan_id", "P"}, {"plan_file", "docs/p.md"}}, {{"entry_id", "newest"}}});
    const oj result = apply_verification_feedback(s, c.report, 10.0);
    if (result.contains("error")) {
      EXPECT_EQ(result["error"], c.entry) << c.report.dump();
      for (const auto& e : s["decision_ledger"]) EXPECT_TRUE(e["verification_feedback"].empty());
      continue;
    }
    EXPECT_EQ(result["entry_id"], c.entry) << c.report.dump();
    EXPECT_EQ(result["execution_status"], "started");
  }
  oj none = ledger_session({});
  EXPECT_EQ(apply_verification_feedback(none, oj{{"status", "execution_started"}}, 1.0)["error"],
            "decision ledger is empty");
}

TEST(DecisionLedger, ReportsMoveTheStatusesAndAreStoredOnce) {
  struct Case {
    std::vector<std::string> statuses;
    std::string execution, verification;
  };
  const Case cases[] = {
      {{"execution_completed", "verification_passed"}, "completed", "passed"},
      {{"execution_completed"}, "completed", "pending"},
      {{"verification_passed", "verification_failed"}, "failed", "failed"},
      {{"verification_passed", "execution_completed"}, "completed", "passed"},
      {{"execution_failed"}, "failed", "unverified"},
      {{"verification_failed", "execution_started"}, "started", "failed"},
      {{""}, "failed", "failed"},
      {{"something_else"}, "not_started", "unverified"},
  };
  for (const auto& c : cases) {
    oj s = ledger_session({{{"entry_id", "e"}}});
    oj last;
    for (const auto& st : c.statuses) last = apply_verification_feedback(s, oj{{"status", st}, {"task_id", 7}}, 3.0);
    EXPECT_EQ(last["execution_status"], c.execution) << c.statuses[0];
    EXPECT_EQ(last["verification_status"], c.verification) << c.statuses[0];
  }

  oj s = ledger_session({{{"entry_id", "e"}, {"plan_id", "P"}}});
  const oj first = apply_verification_feedback(
      s, oj{{"status", " verification_failed "}, {"received_from", "engine"}, {"passed", "one test"}, {"failed", ""},
            {"test_commands", oj::array({"ctest"})}, {"task_id", 7}},
      3.0);
  ASSERT_EQ(first["verification_feedback"].size(), 1u);
  const oj& rec = first["verification_feedback"][0];
  EXPECT_EQ(rec["dedupe_key"], "verification_failed|P||7");
  EXPECT_EQ(rec["decision_entry_id"], "e");
  EXPECT_EQ(rec["source_session_id"], "delib_0123456789ab");
  EXPECT_EQ(rec["task_id"], "7");
  EXPECT_EQ(rec["passed"], oj::array({"one test"}));
  EXPECT_EQ(rec["failed"], oj::array());
  EXPECT_EQ(rec["test_commands"], oj::array({"ctest"}));
  EXPECT_EQ(rec.size(), 14u);
  // The same report from elsewhere: the same default key, not stored again.
  const oj again = apply_verification_feedback(
      s, oj{{"status", "verification_failed"}, {"received_from", "task box"}, {"task_id", 7}}, 4.0);
  EXPECT_EQ(again["verification_feedback"].size(), 1u);
  const oj keyed = apply_verification_feedback(s, oj{{"status", "verification_failed"}, {"dedupe_key", "k"}}, 4.0);
  EXPECT_EQ(keyed["verification_feedback"].size(), 2u);
}

}  // namespace
}  // namespace quorvanel
