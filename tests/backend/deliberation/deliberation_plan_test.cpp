// A plan from a finished adoption: the document split into steps at its level-2 and level-3
// headings, and the generate-plan route over a real server (a draft plan, its window
// document, the ledger's plan_generated; the refusals; a stored adoption file outside the
// project is not read).
#include "backend/deliberation/deliberation_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/app/router_mounts.h"
#include "backend/chat/window_document_service.h"
#include "backend/deliberation/deliberation_routes.h"
#include "backend/projects/plan_service.h"
#include "tests/backend/deliberation/deliberation_exec_util.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/http_client.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using ::testing::HasSubstr;

// Keeps the steps' own order, so one comparison checks titles, their number and their sequence
// together. The conversion to std::string throws if a title is not a string.
std::vector<std::string> step_titles(const oj& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s["title"]);
  return out;
}

// Runs each markdown text through parse_markdown_to_steps and checks titles, descriptions and ids,
// then checks the length limit on its own. The blank case expects an empty list, not one empty
// step.
TEST(DeliberationPlanSteps, HeadingsOfLevelTwoAndThreeMakeTheSteps) {
  struct Case {
    const char* name;
    std::string markdown;
    std::vector<std::string> titles;
    std::vector<std::string> descriptions;
  };
  // In "subsections" a level-3 heading ends the level-2 section above it, so "2. 方案设计" keeps only
  // 总述 and "2.1 读" becomes a step of equal rank. Text before the first step heading is dropped,
  // but with no such heading at all the whole trimmed text becomes one step under a fixed title.
  // "##没有空格" has no space after its marks and stays body text.
  const Case cases[] = {
      {"blank", " \n\t\n", {}, {}},
      {"six chapters",
       "## 1. 问题描述\n慢\n## 2. 方案设计\n缓存\n## 3. 实施方案\na\n## 4. 验证方案\nb\n## 5. 风险与注意事项\nc\n## 6. 参考资料\nd",
       {"1. 问题描述", "2. 方案设计", "3. 实施方案", "4. 验证方案", "5. 风险与注意事项", "6. 参考资料"},
       {"慢", "缓存", "a", "b", "c", "d"}},
      {"subsections",
       "## 2. 方案设计\n总述\n### 2.1 读\nR\n### 2.2 写\nW\n## 3. 实施\nI",
       {"2. 方案设计", "2.1 读", "2.2 写", "3. 实施"},
       {"总述", "R", "W", "I"}},
      {"title and introduction dropped, level 4 kept in the body",
       "# 标题\n引言\n##  步骤一  \n正文\n#### 细节\n更多\n##没有空格",
       {"步骤一"},
       {"正文\n#### 细节\n更多\n##没有空格"}},
      {"a heading inside a fence still starts a section", "## A\n```\n## B\n```", {"A", "B"}, {"```", "```"}},
      {"no heading", "  只有一段文字\n第二行  ", {"执行采纳方案"}, {"只有一段文字\n第二行"}},
  };
  for (const auto& c : cases) {
    const oj steps = parse_markdown_to_steps(c.markdown);
    EXPECT_EQ(step_titles(steps), c.titles) << c.name;
    // The title check above does not stop the test when it fails, so the number of steps can still
    // differ from the expected one here; both bounds keep the index inside the two lists.
    for (size_t i = 0; i < steps.size() && i < c.descriptions.size(); ++i) {
      // Ids count from 1 across both heading levels: in "subsections" the four steps are s1 to s4,
      // and "3. 实施" is s4, not s2.
      EXPECT_EQ(steps[i]["step_id"], "s" + std::to_string(i + 1)) << c.name;
      EXPECT_EQ(steps[i]["description"], c.descriptions[i]) << c.name;
    }
  }
  // The body is ASCII, so its size is the same in bytes and in characters, and the check holds
  // whichever of the two the limit counts. A limit above 5000 would need a longer body here.
  const oj long_step = parse_markdown_to_steps("## 长\n" + std::string(5000, 'x'));
  EXPECT_EQ(long_step[0]["description"].get<std::string>().size(), kPlanStepDescriptionChars);
}

// Runs each test against a server of its own. project_ is built before the constructor body starts
// the server, and the server is stopped before project_ is destroyed, so no request can meet a
// half-built or vanished project.
class DeliberationPlanRoute : public ::testing::Test {
 protected:
  DeliberationPlanRoute() {
    server_.emplace();
  }
  ~DeliberationPlanRoute() override { server_.reset(); }

  // Sends an empty body: the plan is made from the stored session alone. The path names p1, so the
  // session has to be stored in that project.
  qvtest::HttpResponse generate(const std::string& id) {
    return qvtest::http_request(server_->port(), "POST", "/api/projects/p1/deliberation/" + id + "/generate-plan", {},
                                "");
  }
  // Throws on a body that is not JSON, which is why the tests assert the status, with the body as
  // message, before they parse a successful answer.
  static oj json_of(const qvtest::HttpResponse& r) { return oj::parse(r.body); }

  qvtest::DeliberationProject project_;
  std::optional<qvtest::ShippedServer> server_;
};

TEST_F(DeliberationPlanRoute, AFinishedAdoptionBecomesADraftPlanOfTheWindowAndTheLedger) {
  const fs::path doc = project_.dir / "deliberation-docs/Sprint.md";
  // The level-1 title gives no step; only the level-2 section below it does.
  qvtest::write_file(doc, "# Sprint\n## 1. 问题描述\n慢\n");
  qvtest::write_file(project_.dir / "deliberation-docs/Sprint-api.md", "## 接口\n/x\n");
  // The adoption carries adopted_at, which the refused session of the next test lacks, and lists
  // two files. The ledger starts with a single entry, decision_1, for the plan to attach to.
  const std::string id = project_.stored_session(
      {{"name", "Sprint"},
       {"question", "如何提速？"},
       {"rounds", oj::array({{{"round_num", 0},
                              {"user_message", nullptr},
                              {"responses", oj::array({{{"provider_id", "cl-1"},
                                                        {"provider_name", "Claude A"},
                                                        {"state", "completed"},
                                                        {"output", "加缓存"}}})}}})},
       {"adoption", {{"provider_id", "cl-1"}, {"provider_name", "Claude A"}, {"instruction", "先做读"},
                     {"selected_text", "加缓存"}, {"adopted_at", 5.0},
                     {"files", oj::array({doc.string(), (project_.dir / "deliberation-docs/Sprint-api.md").string()})}}},
       {"decision_ledger", oj::array({qvtest::ledger_entry("decision_1")})}});

  auto r = generate(id);
  ASSERT_EQ(r.status, 200) << r.body;
  const oj plan = json_of(r)["plan"];
  EXPECT_EQ(plan["status"], "draft");
  EXPECT_EQ(plan["title"], "Sprint");
  EXPECT_EQ(plan["source_type"], "deliberation");
  EXPECT_EQ(plan["source_ref"], id);
  // One step from each file, in the order of the adoption's files list.
  EXPECT_EQ(step_titles(plan["steps"]), (std::vector<std::string>{"1. 问题描述", "接口"}));
  // The files are split as one text with a rule between them. The rule comes before the next
  // heading, so it ends up in the body of the first file's last step.
  EXPECT_EQ(plan["steps"][0]["description"], "慢\n\n\n---");
  // Taken out as a std::string because HasSubstr matches strings, not JSON values.
  const std::string description = plan["description"];
  EXPECT_THAT(description, HasSubstr("博弈问题：如何提速？\n\n采纳来源：Claude A\n\n采纳说明：先做读\n\n博弈上下文摘要：\n"
                                     "Round 0 Claude A: 加缓存"));

  // Reads the window's documents through the service instead of a route, to show that the plan was
  // recorded under the session's id.
  const oj docs = list_window_documents(project_.dir, "deliberation", id);
  // Has to stop the test on failure, since the lines below index the first document.
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["doc_path"], plan["file_path"]);
  EXPECT_EQ(docs[0]["doc_category"], "plan");
  EXPECT_EQ(docs[0]["plan_id"], plan["plan_id"]);
  EXPECT_EQ(docs[0]["source_session_id"], id);

  // The entry, the plan and the window document have to agree on plan id and path, so that each
  // can be followed to the others.
  const oj entry = project_.ledger(id)[0];
  EXPECT_EQ(entry["plan_id"], plan["plan_id"]);
  EXPECT_EQ(entry["plan_file"], plan["file_path"]);
  EXPECT_EQ(entry["execution_status"], "plan_generated");
  EXPECT_TRUE(fs::is_regular_file(project_.dir / plan["file_path"].get<std::string>()));

  // Feedback through the route: an entry the ledger does not hold is refused, the plan's
  // entry takes it.
  const std::string feedback = "/api/projects/p1/deliberation/" + id + "/decision-ledger/";
  // The ledger is not empty here, so the refusal is about the unknown entry id, unlike the
  // "decision ledger is empty" refusal.
  r = qvtest::http_request(server_->port(), "POST", feedback + "decision_9/feedback",
                           {{"Content-Type", "application/json"}}, R"({"status": "execution_started"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_of(r)["detail"], "decision entry not found");
  r = qvtest::http_request(server_->port(), "POST", feedback + "decision_1/feedback",
                           {{"Content-Type", "application/json"}}, R"({"status": "execution_started"})");
  EXPECT_EQ(r.status, 200) << r.body;
  // The reported status and the stored one differ: execution_started is kept as "started".
  EXPECT_EQ(json_of(r)["entry"]["execution_status"], "started");

  // A second plan moves the entry to it.
  r = generate(id);
  ASSERT_EQ(r.status, 200) << r.body;
  // The plan value was copied out of the first answer, so it still holds the first id after r is
  // overwritten. Generating again makes a new plan and does not return the earlier one.
  EXPECT_NE(json_of(r)["plan"]["plan_id"], plan["plan_id"]);
  EXPECT_EQ(project_.ledger(id)[0]["plan_id"], json_of(r)["plan"]["plan_id"]);
}

TEST_F(DeliberationPlanRoute, RefusalsAndAStoredPathOutsideTheProject) {
  // This adoption has no adopted_at, so it counts as unfinished.
  const std::string running = project_.stored_session(
      {{"adoption", {{"provider_id", "cl-1"}, {"selected_text", "x"}, {"adoption_file", "deliberation-docs/a.md"}}}});
  // The adoption's file exists, so the first refusal below cannot come from a missing document.
  qvtest::write_file(project_.dir / "deliberation-docs/a.md", "## A\n");
  // A well-formed id that is not stored and a malformed one get the same kind of answer, with the
  // id repeated in it.
  struct Case {
    std::string id;
    std::string detail;
  } cases[] = {{running, "Deliberation has not finished adoption yet"},
               {"delib_000000000000", "Deliberation session not found: delib_000000000000"},
               {"delib_xyz", "Deliberation session not found: delib_xyz"}};
  for (const auto& c : cases) {
    auto r = generate(c.id);
    EXPECT_EQ(r.status, 400) << c.id;
    EXPECT_EQ(json_of(r)["detail"], c.detail) << c.id;
  }
  // Has to come before the successful call below, which creates a plan.
  EXPECT_FALSE(fs::exists(plans_dir(project_.dir).display())) << "nothing was created";

  // The stored adoption names a file outside the project (directly and through a link inside
  // it): neither is read, the adopted text is split instead.
  const fs::path outside = qvtest::home() / "elsewhere/secret.md";
  // The heading serves as a marker: had the file been read through either path, 外部机密 would appear
  // among the step titles.
  qvtest::write_file(outside, "## 外部机密\n");
  fs::create_directories(project_.dir / "deliberation-docs");
  // By its name the link lies inside the project; only resolving it shows that the target does
  // not.
  fs::create_symlink(outside, project_.dir / "deliberation-docs/link.md");
  // One path is absolute and one relative, so both forms are covered. The empty name makes the
  // title fall back to one built from the session id.
  const std::string id = project_.stored_session(
      {{"name", ""}, {"adoption", {{"provider_id", "cl-1"}, {"selected_text", "## 采纳\n内容"}, {"adopted_at", 5.0},
                     {"files", oj::array({outside.string(), "deliberation-docs/link.md"})}}}});
  auto r = generate(id);
  ASSERT_EQ(r.status, 200) << r.body;
  const oj plan = json_of(r)["plan"];
  EXPECT_EQ(step_titles(plan["steps"]), std::vector<std::string>{"采纳"});
  EXPECT_EQ(plan["title"], "Plan from deliberation " + id);
}

}  // namespace
}  // namespace quorvanel
