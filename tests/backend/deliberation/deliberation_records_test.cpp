// The session records as stored: older files read back, unknown keys refused, the readers of
// briefs, conclusions and the ledger, and the reports (quality statistics, context coverage,
// the list summary).
#include "backend/deliberation/deliberation_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;

// Stands in for the provider lookup. It sets no model, which is why a participant filled in from
// it is expected with an empty one.
DeliberationProviderInfo named_provider(const std::string& id) { return {.name = "N-" + id, .type = "claude"}; }

// Builds a finished answer. Its provider id is the participant id with "p-" in front, so
// participants that should match it need ids of the same form, such as p-slot_a.
oj completed(const std::string& participant, const std::string& id, const std::string& output,
             const oj& audit = oj::object()) {
  oj r = make_response({.provider_id = "p-" + participant, .provider_name = participant, .phase = "proposal",
                        .participant_id = participant, .context_audit = audit});
  r["state"] = "completed";
  r["output"] = output;
  r["response_id"] = id;
  return r;
}

TEST(DeliberationRecords, AnOlderFileIsReadWithItsParticipantsFilledIn) {
  // The file has no participants, and its response has neither a participant nor an id. Whatever
  // is checked below beyond these keys has to be filled in on reading.
  const oj stored = oj::parse(R"({
    "session_id": "delib_0123456789ab", "session_type": "plan", "provider_ids": ["A", "B"], "state": "ready",
    "rounds": [{"responses": [{"provider_id": "B", "output": null, "error": null, "state": "completed"}]}],
    "source_context_snapshot": "[Context truncated]\nold", "quality_stats": {"ignored": true}})");
  oj s = session_from_file(stored, named_provider, 100.0);
  EXPECT_EQ(s["participants"].size(), 2u);
  // B is second in provider_ids and so gets slot_b. Two ordered_json objects are equal only with
  // their keys in the same order, so this also fixes the order of the participant's keys.
  EXPECT_EQ(s["participants"][1], (oj{{"id", "slot_b"}, {"provider_instance_id", "B"}, {"provider_name", "N-B"},
                                      {"provider_type", "claude"}, {"model", ""}}));
  const oj& r = s["rounds"][0]["responses"][0];
  // The response names only provider B; its participant is found through that provider.
  EXPECT_EQ(r["participant_id"], "slot_b");
  // A stored null becomes an empty string, so later code can take the output as text.
  EXPECT_EQ(r["output"], "");
  EXPECT_EQ(r["response_id"].get<std::string>().size(), 12u);
  EXPECT_EQ(s["rounds"][0]["round_num"], 0);
  EXPECT_EQ(s["rounds"][0]["brief"]["status"], "idle");
  // An absent message stays absent and is not filled in with null or an empty text.
  EXPECT_FALSE(s["rounds"][0].contains("user_message"));
  EXPECT_EQ(s["source_module"], "qa");
  EXPECT_EQ(s["conclusion"]["status"], "idle");
  // The file holds only the snapshot text, so this record is derived from it; the marker on the
  // snapshot's first line is what makes truncated true.
  EXPECT_EQ(s["source_context_info"]["source"], "snapshot");
  EXPECT_EQ(s["source_context_info"]["truncated"], true);
  // Computed values are not taken over from the file. The file form below adds them again when a
  // session is written.
  EXPECT_FALSE(s.contains("quality_stats"));
  EXPECT_FALSE(session_api_form(s).contains("skill_prompt"));
  EXPECT_TRUE(session_file_form(s).contains("context_coverage"));

  // A repeated provider keeps its letter unused when the participants are backfilled.
  oj repeated = oj::parse(R"({"session_id": "delib_0123456789ab", "provider_ids": ["A", "A", "C"], "rounds": []})");
  oj t = session_from_file(repeated, named_provider, 1.0);
  // Emptied because reading has already filled the list; without this the next call would have
  // nothing to fill in.
  t["participants"] = oj::array();
  backfill_participants(t, named_provider, true);
  // Letters follow the position in provider_ids: A takes slot_a, the second A is skipped together
  // with slot_b, and C takes slot_c.
  ASSERT_EQ(t["participants"].size(), 2u);
  EXPECT_EQ(t["participants"][1]["id"], "slot_c");
}

TEST(DeliberationRecords, UnknownKeysOfTheCoreRecordsAreRefused) {
  // One unknown key at each level: the session, a round, a response and a participant. Everything
  // else in each text is accepted, so the extra key alone causes the error.
  for (const char* text : {R"({"session_id": "x", "surprise": 1})",
                           R"({"session_id": "x", "rounds": [{"round_num": 0, "extra": 1}]})",
                           R"({"session_id": "x", "rounds": [{"responses": [{"provider_id": "a", "mood": "?"}]}]})",
                           R"({"session_id": "x", "participants": [{"id": "slot_a", "colour": "red"}]})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(session_from_file(oj::parse(text), named_provider, 1.0), DeliberationRecordError);
  }
  // The sub-records drop what they do not know and repair their lists.
  oj brief = brief_from_dict(oj{{"status", "completed"}, {"risks", "one"}, {"foreign", 1}});
  EXPECT_EQ(brief["status"], "completed");
  // A text where a list belongs is replaced by an empty list, not wrapped into a list of one.
  EXPECT_EQ(brief["risks"], oj::array());
  EXPECT_FALSE(brief.contains("foreign"));
  // All known keys are present even though the input gave only two of them. Adding a field to the
  // brief changes this number.
  EXPECT_EQ(brief.size(), 16u);
  // Input that is not an object gives a complete default record, not an error.
  EXPECT_EQ(conclusion_from_dict(oj("x")).size(), 13u);
  // The number 5 is no entry and is dropped, so one entry remains; inside it x is dropped and the
  // missing keys are added.
  oj ledger = normalize_decision_ledger(oj::array({oj{{"plan_id", "p"}, {"referenced_claim_ids", "c"}, {"x", 1}}, 5}), 42.9);
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger[0].size(), 20u);
  // The entry came without an id, so one is made from the second argument with its fraction cut
  // off: 42.9 gives decision_42.
  EXPECT_EQ(ledger[0]["entry_id"], "decision_42");
  EXPECT_EQ(ledger[0]["referenced_claim_ids"], oj::array());
  EXPECT_EQ(normalize_decision_ledger(oj::object(), 1), oj::array());
}

// Builds one session by hand and passes it to the three reports, so the numbers expected below all
// follow from the same rounds, claims and ledger entry.
TEST(DeliberationRecords, QualityCoverageAndSummary) {
  oj s = session_from_file(oj::parse(R"({"session_id": "delib_0123456789ab", "rounds": [], "state": "ready"})"),
                           named_provider, 1.0);
  // The provider ids match those that completed() writes, so answers and participants belong
  // together in the statistics.
  s["participants"] = oj::array({make_participant("slot_a", "p-slot_a", {.name = "A"}),
                                 make_participant("slot_b", "p-slot_b", {.name = "B"})});
  for (int n = 0; n < 3; ++n) s["rounds"].push_back(make_round(n, std::nullopt));
  // slot_a answers rounds 0 and 2, slot_b rounds 0 and 1. Only slot_b's answer in round 0 mentions
  // no way to check the result.
  s["rounds"][0]["responses"].push_back(completed("slot_a", "r0a", "需要验证"));
  s["rounds"][0]["responses"].push_back(completed("slot_b", "r0b", "plain answer"));
  s["rounds"][1]["responses"].push_back(completed("slot_b", "r1b", "run the tests"));
  s["rounds"][2]["responses"].push_back(completed("slot_a", "r2a", "npm test"));
  oj claims = oj::array();
  for (int i = 0; i < 20; ++i) claims.push_back(oj{{"claim_id", "c" + std::to_string(i)}});
  s["rounds"][1]["brief"]["claims"] = claims;
  s["conclusion"]["status"] = "completed";
  // The decision names a participant the session no longer has. Of its two feedback records, one
  // has a failure summary and the other an empty one.
  s["decision_ledger"] = normalize_decision_ledger(
      oj::array({oj{{"selected_participant_id", "slot_gone"}, {"selected_provider", "p-x"}, {"verification_status", "passed"},
                    {"referenced_claim_ids", {"c1"}},
                    {"verification_feedback", {{{"failure_summary", "broke"}}, {{"failure_summary", ""}}}}}}),
      1.0);

  oj q = build_quality_stats(s);
  // Two participants plus slot_gone, which gets a row because the ledger names it.
  ASSERT_EQ(q["providers"].size(), 3u);
  EXPECT_EQ(q["providers"][1]["low_quality_count"], 1);  // "plain answer" names no check
  EXPECT_EQ(q["providers"][0]["low_quality_count"], 0);
  EXPECT_EQ(q["providers"][2]["participant_id"], "slot_gone");
  EXPECT_EQ(q["providers"][2]["verification_passed"], 1);
  // Only the feedback with a failure summary counts: two records, one hit.
  EXPECT_EQ(q["providers"][2]["risk_hit_count"], 1);
  // Of the 20 claims only c1 is listed, since the decision refers to no other.
  EXPECT_EQ(q["claims"], oj::parse(R"([{"claim_id": "c1", "adopted_count": 1, "verification_passed": 1, "verification_failed": 0}])"));

  oj c = build_context_coverage(s);
  EXPECT_EQ(c["round_nums"], oj::array({0, 1, 2}));
  EXPECT_EQ(c["claim_ids"].size(), 20u);
  const oj& a = c["participants"][0];
  // slot_a has answers in rounds 0 and 2, which leaves round 1 missing.
  EXPECT_EQ(a["seen_round_nums"], oj::array({0, 2}));
  EXPECT_EQ(a["missing_round_nums"], oj::array({1}));
  // slot_a's answers carry empty audits, so they show none of the 20 claims as seen; the list
  // still holds 12, and the hint below gives the same number.
  EXPECT_EQ(a["missing_claim_ids"].size(), 12u);
  EXPECT_EQ(a["hints"], oj::array({"尚未覆盖 Round 1", "尚未覆盖 12 个精选观点", "未看过最新结论看板"}));

  oj sum = build_session_summary(s);
  EXPECT_EQ(sum["round_count"], 3);
  // Two answers in round 0 and one in each of rounds 1 and 2.
  EXPECT_EQ(sum["completed_response_count"], 4);
  EXPECT_EQ(sum["has_conclusion"], true);
  EXPECT_EQ(sum["decision_status_summary"]["total"], 1);
  EXPECT_EQ(sum["decision_status_summary"]["verification_passed"], 1);
  EXPECT_EQ(sum["latest_decision"]["selected_participant_id"], "slot_gone");
}

// Error blocks are removed only from the end of the output, as many as stand there, even when
// their text differs from the response's error. A block with text after it stays, and so does a
// plain mention of [error] that lacks the block's form.
TEST(DeliberationRecords, TheAnswerOfAResponseLeavesItsErrorsOut) {
  const std::string boom = response_error_block("Codex 服务暂时不可用");
  // Stops the test if the block's form changes, because the cases below are built from it.
  ASSERT_EQ(boom, "\n\n[error] Codex 服务暂时不可用\n");
  struct Case {
    const char* what;
    std::string output;
    std::string error;
    std::string answer;
  } cases[] = {
      {"nothing but the error", boom, "Codex 服务暂时不可用", ""},
      {"a partial answer before it", "部分方案：先拆库。" + boom, "Codex 服务暂时不可用", "部分方案：先拆库。"},
      {"the error twice, as older files hold it", "部分" + boom + boom, "Codex 服务暂时不可用", "部分"},
      {"an earlier error of the run at the end", "部分" + response_error_block("早先的错误") + boom,
       "Codex 服务暂时不可用", "部分"},
      {"an error block of another run in the middle", "甲" + response_error_block("x") + "\n\n乙", "", "甲" +
       response_error_block("x") + "\n\n乙"},
      {"the agent's own words about an error", "日志里有 [error] 一行。", "", "日志里有 [error] 一行。"},
      {"a cancelled answer", "半截", "cancelled", "半截"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from a finished answer and overwrites state and error, so the cases differ only in
    // output and error text.
    oj r = completed("slot_a", "r1", c.output);
    r["state"] = "failed";
    r["error"] = c.error;
    EXPECT_EQ(response_answer_text(r), c.answer);
  }
}

}  // namespace
}  // namespace quorvanel
