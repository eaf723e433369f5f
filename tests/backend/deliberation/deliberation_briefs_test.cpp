// Round briefs, debate packets and the conclusion as texts: finding the JSON object of an
// answer, normalising its lists, claims and suggestions, the prompts and their bounds (the
// fixed head always whole), a brief without parsed content never standing in for its round,
// and the packet's sections, audit and truncation.
#include "backend/deliberation/deliberation_briefs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/deliberation/deliberation_records.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Builds a completed answer whose provider fields derive from the participant: "slot_a" gives
// provider id "p-slot_a" and name "Nslot_a". The headings expected further down, such as "###
// Nslot_a (proposal)" and "critique -> p-slot_a", rest on these prefixes, so changing them here
// breaks those texts.
oj answer(const std::string& participant, const std::string& id, const std::string& output,
          const std::string& phase = "proposal") {
  oj r = make_response({.provider_id = "p-" + participant, .provider_name = "N" + participant, .phase = phase,
                        .participant_id = participant});
  r["state"] = "completed";
  r["output"] = output;
  r["response_id"] = id;
  return r;
}

// The rounds come by value because each is moved into the session; a test that goes on using its
// own round passes a copy.
oj session_of(std::vector<oj> rounds, const std::string& question = "怎么拆分？") {
  oj s{{"session_type", "plan"}, {"question", question}, {"rounds", oj::array()}, {"cross_history", oj::array()},
       {"source_context_info", oj::object()}, {"adoption", nullptr}};
  for (auto& r : rounds) s["rounds"].push_back(std::move(r));
  return s;
}

// Without a message the round has no user follow-up, and the prompts then leave out that section
// instead of printing an empty one.
oj round_of(int64_t n, std::vector<oj> responses, std::optional<std::string> message = std::nullopt) {
  oj round = make_round(n, message);
  for (auto& r : responses) round["responses"].push_back(std::move(r));
  return round;
}

// Starts from the default brief, so a list that the caller does not name keeps its default and
// still shows up in the prompt, as the empty "differences" after "consensus" does in the
// conclusion test.
oj completed_brief(const oj& lists) {
  oj b = default_round_brief();
  b["status"] = "completed";
  for (const auto& [k, v] : lists.items()) b[k] = v;
  return b;
}

TEST(DeliberationBriefs, TheJsonObjectOfAnAnswer) {
  struct Case {
    const char* answer;
    std::optional<int> a;  // the value of "a" in the object found, none: no object
  };
  // A fenced json block comes before bare braces: case 7 has {"a": 7} ahead of the fence and still
  // yields 8. In case 5 the fence fails to parse, and the fallback cut runs from the first "{" to
  // the last "}", spanning both objects, so that does not parse either and 5 is not found.
  const Case cases[] = {
      {"前言\n```json\n{\"a\": 1}\n```\n结尾", 1},
      {"```JSON {\"a\": 2}   ```", 2},
      {"看法如下 {\"a\": 3} 完毕", 3},
      {"```python\nprint(1)\n```\n```json\n{\"a\": 4}\n```", 4},
      // A fenced block that does not parse: the whole answer is the next candidate.
      {"```json\n{\"a\": oops}\n```\n{\"a\": 5}", std::nullopt},
      {"```json\n{broken}\n``` then {\"a\": 6}", std::nullopt},
      {"{\"a\": 7} ```json\n{\"a\": 8}\n```", 8},
      {"[1, 2]", std::nullopt},
      {"", std::nullopt},
      {"no braces at all", std::nullopt},
      {"} before { only", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto obj = find_json_object(c.answer);
    if (!c.a) {
      // A case without an expected value accepts either no object at all or an object without a
      // numeric "a".
      if (obj) EXPECT_FALSE(obj->contains("a") && (*obj)["a"].is_number()) << c.answer << " -> " << obj->dump();
      continue;
    }
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(obj) << c.answer;
    EXPECT_EQ((*obj)["a"], *c.a) << c.answer;
  }
  // The cut from the first "{" to the last "}" of the whole answer.
  EXPECT_EQ(find_json_object("前 {\"a\": {\"b\": 1}} 后")->dump(), R"({"a":{"b":1}})");
}

TEST(DeliberationBriefs, AnAnswerBecomesACompletedBrief) {
  // The claims are laid out to hit one rule each. The first two have no id and get claim_r1_0 and
  // claim_r1_1 from their source response; the third brings claim_r1_0 itself and is dropped as a
  // repeat; the plain string and the blank text are dropped too.
  oj claims = oj::array();
  claims.push_back({{"text", "先加测试"}, {"source_response_id", "r1"}, {"type", "Risk"}, {"confidence", "high"}});
  claims.push_back({{"claim", "再拆模块"}, {"source_response_id", "r1"}, {"round_num", "3"}, {"type", "risk"}});
  claims.push_back({{"text", "重复"}, {"claim_id", "claim_r1_0"}});
  claims.push_back("not an object");
  claims.push_back({{"text", "  "}});
  // Thirty more claims push the list over its bound of 24: two survivors from above plus c0 to c21
  // make 24, so c22 to c29 fall off. Their 900 characters also exceed the 800 kept of a claim's
  // text.
  for (int i = 0; i < 30; ++i) claims.push_back({{"id", "c" + std::to_string(i)}, {"text", std::string(900, 'x')}});
  // Each field has a shape the model was not asked for. A bare string becomes a one-item list,
  // blank items vanish, the number 3 inside a list becomes "3", while a bare number or a string in
  // place of a list of objects gives an empty list.
  const oj model{{"consensus", "  要先写测试  "},
                 {"differences", oj::array({"", "  ", 3})},
                 {"risks", oj::array({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"})},
                 {"unanswered_questions", oj::array({"   "})},
                 {"suggested_next_questions", 5},
                 {"per_provider", oj::array({{{"provider", "A"}}, "x", {{"provider", "B"}}})},
                 {"comparison_matrix", "nope"},
                 {"claims", claims},
                 {"next_action_suggestions",
                  oj::array({{{"title", "继续"}, {"packet_type", "full_text"}, {"can_skip_cross", "false"}},
                             {{"action", std::string(100, 'a')}, {"packet_type", "differences"}}})}};
  const oj b = parse_round_brief_output("好的：\n```json\n" + model.dump() + "\n```\n",
                                        {.provider_name = "Claude A", .provider_id = "cl-1", .window_id = "w"}, 5.0);
  EXPECT_EQ(b["status"], "completed");
  EXPECT_EQ(b["updated_at"], 5.0);
  EXPECT_EQ(b["provider_name"], "Claude A");
  EXPECT_EQ(b["window_id"], "w");
  // The raw text keeps the whole answer, prose and fence included, and not just the JSON that was
  // parsed out of it.
  EXPECT_THAT(b["raw_text"].get<std::string>(), StartsWith("好的："));
  EXPECT_EQ(b["consensus"], oj::array({"要先写测试"}));
  EXPECT_EQ(b["differences"], oj::array({"3"}));
  EXPECT_EQ(b["risks"].size(), 8u);
  EXPECT_EQ(b["unanswered_questions"], oj::array());
  EXPECT_EQ(b["suggested_next_questions"], oj::array());
  EXPECT_EQ(b["per_provider"].size(), 2u);
  EXPECT_EQ(b["comparison_matrix"], oj::array());
  const oj& c = b["claims"];
  // Fatal, since the checks below index up to c[23].
  ASSERT_EQ(c.size(), 24u);
  EXPECT_EQ(c[0]["claim_id"], "claim_r1_0");
  EXPECT_EQ(c[0]["type"], "decision") << "a claim type in capitals is no claim type";
  // The confidence came as the word "high"; what is not a number falls back to 0.7.
  EXPECT_EQ(c[0]["confidence"], 0.7);
  EXPECT_EQ(c[1]["claim_id"], "claim_r1_1");
  EXPECT_EQ(c[1]["text"], "再拆模块");
  // The round number arrived as the text "3" and is stored as a number.
  EXPECT_EQ(c[1]["round_num"], 3);
  EXPECT_EQ(c[1]["type"], "risk");
  EXPECT_EQ(c[2]["claim_id"], "c0") << "the repeated id was dropped";
  EXPECT_EQ(utf8_length(c[2]["text"].get<std::string>()), 800u);
  EXPECT_EQ(c[23]["claim_id"], "c21");
  // Every claim leaves with the same eight fields, whichever of them the model supplied, so
  // readers need not test for missing keys.
  for (const auto& claim : c) EXPECT_EQ(claim.size(), 8u);
  const oj& s = b["next_action_suggestions"];
  ASSERT_EQ(s.size(), 2u);
  // "full_text" is not an accepted packet type here and turns into the default "round_brief".
  EXPECT_EQ(s[0]["packet_type"], "round_brief");
  // This suggestion had no action, so its title takes that place.
  EXPECT_EQ(s[0]["action"], "继续");
  EXPECT_EQ(s[0]["can_skip_cross"], true) << "the text \"false\" is true";
  EXPECT_EQ(s[1]["action"].get<std::string>().size(), 80u);
  EXPECT_EQ(s[1]["can_skip_cross"], false);

  // No JSON object: completed with the answer only, and no content.
  const oj prose = parse_round_brief_output("  只是一段文字  ", {}, 1.0);
  // Completed says that the model answered, not that anything could be parsed. Code that wants to
  // use a brief in place of its round has to ask brief_has_content as well.
  EXPECT_EQ(prose["status"], "completed");
  EXPECT_EQ(prose["raw_text"], "只是一段文字");
  EXPECT_EQ(prose["claims"], oj::array());
  EXPECT_FALSE(brief_has_content(prose));
  EXPECT_TRUE(brief_has_content(b));
}

TEST(DeliberationBriefs, TheBriefPromptKeepsItsHeadWholeWhenTheRoundIsLong) {
  // Ten answers of 4000 characters: 40000 characters of material in one round.
  std::vector<oj> answers;
  // Each answer has its own letter and end mark, which shows which ones survive the cut. Its 3994
  // characters stay below the 4500 allowed to a single answer, so what shortens this prompt is the
  // bound on the whole.
  for (int i = 0; i < 10; ++i)
    answers.push_back(answer("slot_" + std::to_string(i), "r" + std::to_string(i),
                             std::string(3990, 'a' + i) + " 结尾" + std::to_string(i)));
  oj s = session_of({round_of(0, {}), round_of(1, answers, "  追问一下  ")});
  s["source_context_info"] = oj{{"char_count", 12}, {"source", "snapshot"}};
  const std::string prompt = build_round_brief_prompt(s, s["rounds"][1]);
  // The bound counts characters, not bytes; the Chinese text takes three bytes a character in
  // UTF-8, so comparing size() here would give a different result.
  EXPECT_LE(utf8_length(prompt), MAX_BRIEF_INPUT_CHARS);
  EXPECT_THAT(prompt, StartsWith("你是 Quorvanel 的用户视角博弈轮次总结器。"));
  EXPECT_THAT(prompt, HasSubstr("请输出严格 JSON，字段为 consensus"));
  EXPECT_THAT(prompt, HasSubstr("next_action_suggestions 每项包含 action"));
  // One substring across four sections pins their order and the blank lines between them, and
  // shows the follow-up message trimmed.
  EXPECT_THAT(prompt, HasSubstr("## 博弈类型\nplan\n\n## 原始问题\n怎么拆分？\n\n## Round\n1\n\n## 本轮用户追问\n追问一下"));
  EXPECT_THAT(prompt, HasSubstr("[Brief input truncated]\n... omitted "));
  EXPECT_THAT(prompt, EndsWith("结尾9")) << "the newest material stays";
  EXPECT_THAT(prompt, Not(HasSubstr("response_id: r0"))) << "the oldest material goes first";

  // A short round: nothing cut, each answer in its block.
  oj short_round = round_of(2, {answer("slot_a", "ra", "  A 的回答  "), answer("slot_b", "rb", "", "proposal")});
  // The round comes from the second argument and is not among the session's own rounds; the
  // session supplies the type, the question and the context information.
  const std::string small = build_round_brief_prompt(s, short_round);
  // The embedded JSON has a blank after each colon and comma, which the library's compact dump()
  // does not write, so the prompts need their own formatting.
  EXPECT_THAT(small, HasSubstr("## 主窗口上下文摘要\n{\"char_count\": 12, \"source\": \"snapshot\"}"));
  // The prompt ends with slot_a's block: slot_b completed with an empty output and gets no block
  // of its own.
  EXPECT_THAT(small, EndsWith("## 本轮模型回复\n### Nslot_a (proposal)\nparticipant_id: slot_a\nresponse_id: ra\n\nA 的回答"));
  EXPECT_THAT(small, Not(HasSubstr("## 本轮用户追问")));
  // Only adoption answers: none to condense.
  oj adoption_only = round_of(3, {answer("slot_a", "rx", "写好了", "adoption")});
  EXPECT_THAT(build_round_brief_prompt(s, adoption_only), EndsWith("## 本轮模型回复\n暂无已完成回复"));
  // One answer longer than its bound is cut.
  oj long_one = round_of(4, {answer("slot_a", "rl", std::string(5000, 'z'))});
  // The mark is added after the 4500 characters, so a cut answer ends up slightly longer than its
  // bound.
  EXPECT_THAT(build_round_brief_prompt(s, long_one), EndsWith(std::string(4500, 'z') + "\n...[truncated]"));
}

TEST(DeliberationBriefs, TheConclusionPromptUsesBriefsWithContentInPlaceOfTheirRounds) {
  // Three rounds, three cases: round 0 has a usable brief and its answer must disappear, round 1
  // has a brief without content, and round 2 has none. The last two must show their answers.
  oj r0 = round_of(0, {answer("slot_a", "r0a", "第零轮回答")});
  r0["brief"] = completed_brief({{"consensus", oj::array({"共识点"})}, {"claims", oj::array()}});
  // A brief that completed without parsed content stands for nothing: its round's answers go in.
  oj r1 = round_of(1, {answer("slot_a", "r1a", "第一轮回答")}, "第一轮追问");
  r1["brief"] = parse_round_brief_output("没有 JSON", {}, 1.0);
  oj critique = answer("slot_b", "r2b", "审查意见", "critique");
  // The target is what turns the heading into "critique -> p-slot_a"; a proposal shows its phase
  // alone.
  critique["target_provider_id"] = "p-slot_a";
  oj r2 = round_of(2, {critique}, "第二轮追问");
  oj s = session_of({r0, r1, r2});
  // The instruction of an adoption belongs in the prompt but the selected text does not; the
  // conspicuous marker makes a leak easy to detect.
  s["adoption"] = oj{{"provider_id", "p-slot_a"}, {"selected_text", "SECRET_SELECTION"}, {"instruction", "保持简短"}};
  const std::string prompt = build_summary_prompt(s);
  EXPECT_THAT(prompt, StartsWith("你是 Quorvanel 的博弈结论整理器。"));
  EXPECT_THAT(prompt, HasSubstr("### Round 0 用户视角总结\n{\"consensus\": [\"共识点\"], \"differences\": []"));
  EXPECT_THAT(prompt, Not(HasSubstr("第零轮回答")));
  EXPECT_THAT(prompt, HasSubstr("### Round 1 用户追问\n第一轮追问"));
  EXPECT_THAT(prompt, HasSubstr("### Round 1 Nslot_a (proposal)\nparticipant_id: slot_a\nresponse_id: r1a\n\n第一轮回答"));
  EXPECT_THAT(prompt, HasSubstr("### Round 2 Nslot_b (critique -> p-slot_a)"));
  EXPECT_THAT(prompt, HasSubstr("## 当前采纳状态\n"));
  EXPECT_THAT(prompt, HasSubstr("保持简短"));
  EXPECT_THAT(prompt, Not(HasSubstr("SECRET_SELECTION")));

  // A debate of 50000 characters: bounded, the instructions and the question whole, the
  // timeline's end kept.
  std::vector<oj> rounds;
  // Twelve rounds of about 4200 characters come to roughly 50400, and the number after each end
  // mark identifies the round, so "尾11" at the end proves that the newest material was kept.
  for (int i = 0; i < 12; ++i)
    rounds.push_back(round_of(i, {answer("slot_a", "x" + std::to_string(i), std::string(4200, 'q') + "尾" + std::to_string(i))}));
  const std::string big = build_summary_prompt(session_of(rounds, "原始问题文本"));
  EXPECT_LE(utf8_length(big), MAX_SUMMARY_INPUT_CHARS);
  EXPECT_THAT(big, StartsWith("你是 Quorvanel 的博弈结论整理器。"));
  EXPECT_THAT(big, HasSubstr("recommendation 用一段话给出推荐方案和理由。"));
  // The cut notice follows directly after the question, which shows where the fixed head stops and
  // the shortened timeline begins.
  EXPECT_THAT(big, HasSubstr("## 原始问题\n原始问题文本\n\n[Summary input truncated]\n... omitted "));
  EXPECT_THAT(big, HasSubstr(" chars from the beginning ...\n"));
  EXPECT_THAT(big, EndsWith("尾11"));
  // With an empty question and no answers, both sections stay and carry placeholder sentences.
  EXPECT_THAT(build_summary_prompt(session_of({round_of(0, {})}, "")),
              EndsWith("## 原始问题\n未提供明确问题\n\n## 已完成的博弈回复\n暂无已完成回复"));
}

TEST(DeliberationBriefs, AnAnswerBecomesACompletedConclusion) {
  oj steps = oj::array();
  // Ten steps against a bound of eight.
  for (int i = 0; i < 10; ++i) steps.push_back("步骤" + std::to_string(i));
  const oj c = parse_summary_output(
      oj{{"consensus", oj::array({"a"})}, {"recommendation", oj::array({"x"})}, {"next_steps", steps}}.dump(),
      {.provider_name = "P"}, 2.0);
  EXPECT_EQ(c["status"], "completed");
  EXPECT_EQ(c["next_steps"].size(), 8u);
  // The recommendation is a single text, so an array in its place is discarded and not joined.
  EXPECT_EQ(c["recommendation"], "");
  EXPECT_EQ(c["consensus"], oj::array({"a"}));
  // Pins the full set of fields of a conclusion; adding one to the record means changing this
  // number.
  EXPECT_EQ(c.size(), 13u);
  const oj prose = parse_summary_output("建议先做 A。", {}, 2.0);
  EXPECT_EQ(prose["status"], "completed");
  EXPECT_EQ(prose["raw_text"], "建议先做 A。");
  EXPECT_EQ(prose["consensus"], oj::array());
  EXPECT_EQ(parse_summary_output(R"({"recommendation": "  选 B  "})", {}, 1.0)["recommendation"], "选 B");
}

TEST(DeliberationBriefs, DebatePackets) {
  // One claim of a type that the differences packet takes (risk) and one that it leaves out
  // (architecture), so the filter is visible in the packet's text.
  oj claims = oj::array();
  claims.push_back({{"claim_id", "k1"}, {"type", "risk"}, {"text", "风险一"}, {"round_num", 0}});
  claims.push_back({{"claim_id", "k2"}, {"type", "architecture"}, {"text", "架构"}, {"round_num", 0}});
  oj r0 = round_of(0, {answer("slot_a", "ra", "A   的\n\n方案"), answer("slot_b", "rb", "B 的方案")});
  r0["brief"] = completed_brief({{"differences", oj::array({"分歧"})}, {"claims", claims}});
  oj r1 = round_of(1, {answer("slot_a", "rc", "第二轮")});
  r1["brief"] = parse_round_brief_output("no json", {}, 1.0);
  const oj s = session_of({r0, r1});

  // Response ids selected: only those in the summaries, each with an anchor.
  DebatePacketResult p = build_debate_packet(s, {.response_ids = std::vector<std::string>{"ra", "ra"}});
  EXPECT_THAT(p.text, StartsWith("## 用户目标\n\n怎么拆分？\n\n## Cross Packet 类型\n\n本轮总结包："));
  // Runs of blanks and line breaks in an answer collapse to one blank in its summary: "A
  // 的\n\n方案" becomes "A 的 方案".
  EXPECT_THAT(p.text, HasSubstr("## 选中观点摘要\nRound 0 / Nslot_a / proposal\nparticipant_id: slot_a\nresponse_id: ra\n摘要: A 的 方案"));
  EXPECT_THAT(p.text, Not(HasSubstr("response_id: rb")));
  EXPECT_THAT(p.text, HasSubstr("## 关键原文锚点\n{\"round_num\": 0, \"response_id\": \"ra\""));
  EXPECT_THAT(p.text, HasSubstr("## 选中可交叉观点\n{\"claim_id\": \"k1\""));
  EXPECT_THAT(p.text, EndsWith("## 请你重点回应\n请基于已有共识继续推进，补齐遗漏并给出更可执行的下一步。"));
  // No rounds were asked for, so both count as covered, although only round 0 contributes a brief.
  EXPECT_EQ(p.audit["round_nums"], oj::array({0, 1}));
  EXPECT_EQ(p.audit["brief_round_nums"], oj::array({0})) << "a brief without content is no brief";
  // The request named "ra" twice; the audit lists it once.
  EXPECT_EQ(p.audit["response_ids"], oj::array({"ra"}));
  EXPECT_EQ(p.audit["anchor_response_ids"], oj::array({"ra"}));
  EXPECT_EQ(p.audit["completeness"], "summarized");
  EXPECT_EQ(p.audit["truncated"], false);
  // The audited length is in characters, as the bounds are.
  EXPECT_EQ(p.audit["content_length"], utf8_length(p.text));

  // Selected claims without claim ids: no claims section; no response ids: no anchors; an
  // unknown intent reads as "continue" but is kept in the audit.
  p = build_debate_packet(s, {.packet_type = "selected_claims", .intent = "whatever"});
  EXPECT_THAT(p.text, Not(HasSubstr("## 选中可交叉观点")));
  EXPECT_THAT(p.text, Not(HasSubstr("## 关键原文锚点")));
  EXPECT_THAT(p.text, HasSubstr("## 精选观点要求\n"));
  EXPECT_THAT(p.text, HasSubstr("## 本次继续博弈意图\n\n请基于已有共识继续推进"));
  EXPECT_EQ(p.audit["intent"], "whatever");
  EXPECT_EQ(p.audit["anchor_response_ids"], oj::array());
  // Differences: the claims of type risk, decision and objection only.
  p = build_debate_packet(s, {.packet_type = "differences"});
  // The match runs from k1 straight into the next heading, which proves that k2 is not listed
  // after it.
  EXPECT_THAT(p.text, HasSubstr("## 选中可交叉观点\n{\"claim_id\": \"k1\", \"type\": \"risk\", \"text\": \"风险一\", "
                                "\"round_num\": 0}\n\n## 选中观点摘要"));
  EXPECT_THAT(p.text, HasSubstr("## 分歧聚焦要求\n请不要重复共识"));
  // No round with a brief that has content: the fallback text.
  p = build_debate_packet(s, {.round_nums = std::vector<int64_t>{1, 9}});
  EXPECT_THAT(p.text, HasSubstr("## 已有轮次总结\n暂无可用 Round Brief，请从选中回复中归纳。"));
  // Round 9 does not exist and is left out of the audit without an error.
  EXPECT_EQ(p.audit["round_nums"], oj::array({1}));

  // Too long: the tail is kept, the end stays.
  std::vector<oj> many;
  // Twenty answers of 1500 characters, 30000 in all, take the packet over its bound.
  for (int i = 0; i < 20; ++i) many.push_back(answer("slot_a", "m" + std::to_string(i), std::string(1500, 'w')));
  p = build_debate_packet(session_of({round_of(0, many)}), {.packet_type = "bogus"});
  // Unlike the two prompts, a packet that is too long loses its head: the notice replaces the
  // user's goal at the start, and the closing request survives.
  EXPECT_THAT(p.text, StartsWith("[Debate packet truncated]"));
  EXPECT_THAT(p.text, EndsWith("## 请你重点回应\n请基于已有共识继续推进，补齐遗漏并给出更可执行的下一步。"));
  EXPECT_EQ(p.audit["completeness"], "truncated");
  EXPECT_EQ(p.audit["truncated"], true);
  // An unknown packet type is audited as the default that was used, whereas an unknown intent is
  // audited as given.
  EXPECT_EQ(p.audit["packet_type"], "round_brief");
}

}  // namespace
}  // namespace quorvanel
