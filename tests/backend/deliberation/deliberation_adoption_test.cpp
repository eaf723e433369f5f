// Adoption without runners: which response is adopted, its preview, the target document and
// its generated name, the files an adoption run created or changed (an untouched document
// is not one of them), and the document extracted from a text answer.
#include "backend/deliberation/deliberation_adoption.h"

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/deliberation/deliberation_records.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using ::testing::HasSubstr;

// Builds on make_response and then overwrites state, output and id, so a test can pair a completed
// state with an empty output. The provider name is the id with "N" in front, which is why the
// prompt test looks for "Ncl".
oj adoption_answer(const std::string& provider, const std::string& participant, const std::string& id,
                   const std::string& output, const std::string& state = "completed") {
  oj r = make_response({.provider_id = provider, .provider_name = "N" + provider, .phase = "proposal",
                        .participant_id = participant});
  r["state"] = state;
  r["output"] = output;
  r["response_id"] = id;
  return r;
}

// Replaces any existing content, since ofstream truncates by default. The stream is a temporary
// that closes at the end of the statement, so the text is on disk before the next call looks at
// the file.
void put_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Three rounds with one answer per slot, where the id gives slot and round: a0 to a2 for slot_a,
// b0 to b2 for slot_b. Most tests here rely on these ids and on slot_a being pushed first in each
// round.
oj two_slot_session() {
  oj s{{"session_id", "delib_0123456789ab"}, {"name", "Plan 博弈 · 02/01 09:05"}, {"question", "怎么做？"},
       {"rounds", oj::array()}, {"cross_history", oj::array()}, {"referenced_docs", oj::array()},
       {"source_context_info", {{"char_count", 40}}}, {"participants", oj::array()}};
  for (int n = 0; n < 3; ++n) {
    // Round 0 gets no question of its own; rounds 1 and 2 carry "追问1" and "追问2".
    oj round = make_round(n, n ? std::optional<std::string>("追问" + std::to_string(n)) : std::nullopt);
    round["responses"].push_back(adoption_answer("cl", "slot_a", "a" + std::to_string(n), "A 方案 " + std::to_string(n)));
    // b2 is completed yet has no output, so state alone cannot decide whether a response may be
    // adopted.
    round["responses"].push_back(adoption_answer("cx", "slot_b", "b" + std::to_string(n), n == 2 ? "" : "B 方案"));
    s["rounds"].push_back(std::move(round));
  }
  return s;
}

TEST(DeliberationAdoption, TheAdoptedResponse) {
  const oj s = two_slot_session();
  struct Case {
    AdoptionSelector selector;
    bool preview;
    // nullopt means that nothing may be selected.
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {{.provider_id = "cl"}, false, "a2"},
      {{.provider_id = "cx"}, false, "b1"},  // the newest has no output: the one before
      {{.provider_id = "cx"}, true, "b2"},   // the preview takes it all the same
      {{.provider_id = "cl", .round_num = 1}, false, "a1"},
      {{.provider_id = "cl", .round_num = 7}, true, std::nullopt},
      {{.provider_id = "cl", .response_id = "b0"}, false, std::nullopt},  // another provider's
      {{.provider_id = "cx", .response_id = "b2"}, false, std::nullopt},  // no output
      {{.provider_id = "cl", .participant_id = "slot_b"}, false, std::nullopt},
      {{.provider_id = "nobody"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto picked = select_adopted_response(s, c.selector, c.preview);
    if (!c.id) {
      EXPECT_FALSE(picked) << c.selector.provider_id;
      continue;
    }
    // ASSERT rather than EXPECT: a failure has to leave the test before the empty optional is
    // dereferenced below.
    ASSERT_TRUE(picked) << *c.id;
    EXPECT_EQ(picked->response["response_id"], *c.id);
  }
}

TEST(DeliberationAdoption, ThePreviewNamesWhatTheAnswerMayNotHaveSeen) {
  oj s = two_slot_session();
  // The padded " d1 ", its duplicate and the blank entry must end up as a single "d1" in the
  // preview. Round 1 then adds "d2", giving the two differences expected in round order.
  s["rounds"][0]["brief"] = brief_from_dict(
      oj{{"status", "completed"}, {"differences", oj::array({" d1 ", "d1", ""})}, {"unanswered_questions", oj::array({"q"})}});
  s["rounds"][1]["brief"] = brief_from_dict(oj{{"status", "completed"}, {"differences", oj::array({"d2"})}});
  // Needs the preview flag: b2 has no output, so a plain selection would return nothing here.
  const auto picked = select_adopted_response(s, {.provider_id = "cx", .round_num = 2}, true);
  ASSERT_TRUE(picked);
  oj p = build_adoption_preview(s, "cx", *picked);
  EXPECT_EQ(p["round_num"], 2);
  EXPECT_EQ(p["referenced_brief_rounds"], oj::array({0, 1}));
  EXPECT_EQ(p["unresolved_differences"], oj::array({"d1", "d2"}));
  EXPECT_EQ(p["unanswered_questions"], oj::array({"q"}));
  ASSERT_EQ(p["missing_context_hints"].size(), 2u);
  // Rounds 0 and 1 both have a brief and precede round 2, and cross_history is still empty, so the
  // hint names both.
  EXPECT_EQ(p["missing_context_hints"][0], "该 provider 可能未通过 Cross Packet 看过 Round 0, 1 的压缩材料。");
  EXPECT_THAT(p["missing_context_hints"][1].get<std::string>(), HasSubstr("未标记主窗口上下文"));
  // Round 0 went to slot_b in a packet, and the answer saw the main window.
  s["cross_history"].push_back(oj{{"round_nums", oj::array({0})}, {"target_participant_ids", oj::array({"slot_b"})}});
  // Index 1 is slot_b's answer. Marking its main context as included removes the second hint,
  // while the packet above removes only round 0 from the first.
  s["rounds"][2]["responses"][1]["context_audit"] = oj{{"includes_main_context", true}};
  // Selects again after the session was edited, so that the preview is built from the response
  // that carries context_audit.
  p = build_adoption_preview(s, "cx", *select_adopted_response(s, {.provider_id = "cx", .round_num = 2}, true));
  EXPECT_EQ(p["missing_context_hints"], oj::array({"该 provider 可能未通过 Cross Packet 看过 Round 1 的压缩材料。"}));
}

TEST(DeliberationAdoption, TheTargetDocument) {
  qvtest::TempDir tmp;
  const fs::path project = tmp.path() / "proj";
  put_file(project / "docs/plan.md", "# Plan\n");
  put_file(project / "docs/notes.txt", "n");
  put_file(project / "docs/spec.pdf", "%PDF");
  put_file(tmp.path() / "other/x.md", "outside");
  fs::create_directories(project);
  fs::create_symlink(tmp.path() / "other/x.md", project / "docs/link.md");
  oj s = two_slot_session();
  // Expected paths are built on the canonical root because the temp directory itself may be
  // reached through a symlink. fs::canonical throws for a missing path, so the project has to
  // exist by now.
  const fs::path canonical = fs::canonical(project);
  // Derived from the session name "Plan 博弈 · 02/01 09:05": spaces become hyphens, the slash and
  // the colon are dropped.
  const fs::path generated = canonical / "deliberation-docs/Plan-博弈-·-0201-0905.md";
  struct Case {
    oj docs;
    fs::path target;
    bool in_place;
  };
  // Editing in place takes exactly one usable document. The relative and absolute spellings of
  // plan.md count as one, whereas two different documents fall back to the generated file. So do a
  // path that climbs out of the project and a link inside it whose target lies outside.
  const Case cases[] = {
      {oj::array({"docs/plan.md", (project / "docs/plan.md").string()}), canonical / "docs/plan.md", true},
      {oj::array({"docs/plan.md", "docs/notes.txt"}), generated, false},
      {oj::array({"../other/x.md"}), generated, false},
      {oj::array({"docs/link.md"}), generated, false},
      {oj::array({"docs/spec.pdf", "docs/missing.md"}), generated, false},
      {oj::array(), generated, false},
  };
  for (const auto& c : cases) {
    s["referenced_docs"] = c.docs;
    const AdoptionTarget t = select_adoption_target(project, s);
    EXPECT_EQ(t.path, c.target) << c.docs.dump();
    EXPECT_EQ(t.in_place, c.in_place) << c.docs.dump();
  }
  // Nothing in the test has created this directory so far; selecting a generated target does.
  EXPECT_TRUE(fs::is_directory(project / "deliberation-docs"));
  // The generated name is taken: the next free one.
  put_file(generated, "x");
  s["referenced_docs"] = oj::array();
  EXPECT_EQ(select_adoption_target(project, s).path, canonical / "deliberation-docs/Plan-博弈-·-0201-0905-1.md");
  // The outer spaces and the characters <>:/?* go, leaving "abc d", and the inner space becomes a
  // hyphen. When nothing is left, as in the next case, the name falls back to "adoption".
  EXPECT_EQ(adoption_safe_name(" <a>:b/c?* d "), "abc-d");
  EXPECT_EQ(adoption_safe_name(" ?? "), "adoption");
}

TEST(DeliberationAdoption, OnlyFilesTheRunCreatedOrChangedCount) {
  qvtest::TempDir tmp;
  const fs::path folder = tmp.path() / "deliberation-docs";
  put_file(folder / "Sprint-old.md", "older doc of a similar name");
  put_file(folder / "Sprint-meta.json", "{}");
  const AdoptionTarget generated{folder / "Sprint.md", false};
  // Has to be taken before the run writes anything. Sprint-old.md matches the target's prefix too,
  // and only its presence in this snapshot keeps it out of the result.
  const auto before = snapshot_adoption_files(generated, "delib_0123456789ab");
  put_file(folder / "Sprint.md", "# plan");
  put_file(folder / "Sprint-api.md", "# api");
  put_file(folder / "Sprint-data.json", "{}");
  // The target comes first, then its prefixed siblings. Sprint-data.json is new and has the
  // prefix, but is not reported because it is not a Markdown document.
  EXPECT_EQ(adoption_files_written(generated, "delib_0123456789ab", before, 0),
            (std::vector<fs::path>{folder / "Sprint.md", folder / "Sprint-api.md"}));
  // Nothing named after the target: files named after the session.
  const AdoptionTarget other{folder / "Other.md", false};
  const auto before_other = snapshot_adoption_files(other, "delib_0123456789ab");
  put_file(folder / "delib_0123456789ab-plan.md", "# s");
  EXPECT_EQ(adoption_files_written(other, "delib_0123456789ab", before_other, 0),
            (std::vector<fs::path>{folder / "delib_0123456789ab-plan.md"}));

  // In place: the document counts only once the run changed it.
  put_file(tmp.path() / "docs/plan.md", "# Plan\n");
  const AdoptionTarget in_place{tmp.path() / "docs/plan.md", true};
  const auto before_doc = snapshot_adoption_files(in_place, "delib_0123456789ab");
  // The start time of 0 precedes the file's modification time, yet the result is empty: with a
  // snapshot at hand, the comparison with it decides.
  EXPECT_TRUE(adoption_files_written(in_place, "delib_0123456789ab", before_doc, 0).empty());
  put_file(tmp.path() / "docs/plan.md", "# Plan\n\n## 更新\n");
  EXPECT_EQ(adoption_files_written(in_place, "delib_0123456789ab", before_doc, 0).size(), 1u);
  // Without a snapshot (a restart in between): changed since the adoption began.
  EXPECT_TRUE(adoption_files_written(in_place, "delib_0123456789ab", std::nullopt, 4e9).empty());
  EXPECT_EQ(adoption_files_written(in_place, "delib_0123456789ab", std::nullopt, 1).size(), 1u);
}

TEST(DeliberationAdoption, TheDocumentOfATextAnswer) {
  // Long enough to pass the minimum length that the "# 短" case fails, so the later rejections come
  // from the heading alone.
  const std::string body(200, 'x');
  // The text before the first heading is dropped, and so is the trailing whitespace.
  EXPECT_EQ(extract_adoption_document("好的，方案如下：\n## 方案\n" + body + "\n  "), "## 方案\n" + body);
  EXPECT_EQ(extract_adoption_document("# T\n" + body), "# T\n" + body);
  EXPECT_FALSE(extract_adoption_document("# 短\n太短了"));
  // A level-four heading does not start a document, nor does a "#" without a space after it, nor
  // text with no heading at all.
  EXPECT_FALSE(extract_adoption_document("#### 四级\n" + body));
  EXPECT_FALSE(extract_adoption_document("#没有空格\n" + body));
  EXPECT_FALSE(extract_adoption_document(body));
}

TEST(DeliberationAdoption, TheContextAndThePrompts) {
  oj s = two_slot_session();
  // Round 1 is picked although round 2 exists, so the test can tell what the context keeps from
  // later rounds: the follow-up question stays, the later answer does not appear in the timeline.
  const auto picked = select_adopted_response(s, {.provider_id = "cl", .round_num = 1}, false);
  ASSERT_TRUE(picked);
  const std::string context = build_adoption_context(s, *picked, "主窗口说过的话");
  EXPECT_THAT(context, HasSubstr("## 原始用户需求\n怎么做？\n\n## 主窗口最近上下文\n主窗口说过的话"));
  EXPECT_THAT(context, HasSubstr("- provider: Ncl\n- participant_id: slot_a\n- round_num: 1\n- response_id: a1\n\nA 方案 1"));
  EXPECT_THAT(context, HasSubstr("### Round 1 Ncl proposal （被采纳）\nresponse_id: a1"));
  EXPECT_THAT(context, ::testing::Not(HasSubstr("### Round 2 Ncl proposal"))) << "the timeline ends at the adopted round";
  EXPECT_THAT(context, HasSubstr("### Ncl (proposal) [USER_SELECTED]\nparticipant_id: slot_a\nresponse_id: a1"));
  EXPECT_THAT(context, HasSubstr("## Round 2\n### 用户追问\n追问2"));
  const std::string fresh = build_adoption_prompt({"/p/deliberation-docs/Sprint.md", false}, context);
  EXPECT_THAT(fresh, HasSubstr("请将文档写入：`/p/deliberation-docs/Sprint.md`"));
  // Extra files must start with the target's stem and a hyphen, the same prefix by which
  // adoption_files_written finds them afterwards.
  EXPECT_THAT(fresh, HasSubstr("如果需要多个文件，都放在 `/p/deliberation-docs/` 目录下，文件名以 `Sprint-` 开头。"));
  EXPECT_THAT(fresh, HasSubstr("## 6. 参考资料"));
  const std::string in_place = build_adoption_prompt({"/p/docs/plan.md", true}, context);
  EXPECT_THAT(in_place, HasSubstr("必须直接修改原文档：`/p/docs/plan.md`\n不要创建新的 deliberation-docs 文档"));
  // The context is appended unchanged as the last part of the prompt, after the instructions.
  EXPECT_THAT(in_place, ::testing::EndsWith(context));
}

}  // namespace
}  // namespace quorvanel
