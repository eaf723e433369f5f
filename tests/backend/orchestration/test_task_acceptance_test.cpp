// Test tasks accepted on their newest recorded test run, from real test-runs.json stores.
#include "backend/orchestration/test_task_acceptance.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;

// The runs are wrapped in an object under "runs", the only shape these tests expect to be read; a
// bare array counts as a broken store further down.
void store_runs(const qvtest::ProjectFixture& p, const ordered_json& runs) {
  p.json(".kelvory/testing/test-runs.json", {{"runs", runs}});
}

// The default run passes, with 3 of 3 cases, so a test needs to state only what differs. Keys in
// extra are added, or replace a default of the same name.
ordered_json run(const std::string& id, const ordered_json& feature, ordered_json extra = ordered_json::object()) {
  ordered_json r{{"id", id}, {"feature_id", feature}, {"summary", {{"total", 3}, {"passed", 3}, {"failed", 0}}}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// Local time in a fixed zone eight hours east of UTC for the scope.
struct FixedZone {
  // POSIX zone strings count hours west of UTC as positive, so -8 means eight hours east.
  qvtest::EnvGuard tz{"TZ", "XYZ-8"};
  // Members are initialized before the constructor body runs, so TZ is already set when tzset
  // reads it.
  FixedZone() { tzset(); }
  ~FixedZone() { tzset(); }
};

TEST(TestTaskAcceptance, WhatCountsAsATestTask) {
  struct Case {
    ordered_json task;
    bool test;
    bool e2e;
  };
  // Either field is enough, and letter case does not matter. The e2e kinds count as test tasks
  // too, while values that are not strings, such as 7 or an array, are passed over without an
  // error.
  const Case cases[] = {
      {{{"category", "test"}}, true, false},
      {{{"category", "E2E"}}, true, true},
      {{{"skill_type", "Test-Engineer"}}, true, false},
      {{{"skill_type", "PLAYWRIGHT-SKILL"}}, true, true},
      {{{"category", "frontend"}, {"skill_type", "coder"}}, false, false},
      {{{"category", 7}, {"skill_type", ordered_json::array({"test-engineer"})}}, false, false},
      {ordered_json::object(), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_test_verification_task(c.task), c.test) << c.task;
    EXPECT_EQ(is_e2e_task(c.task), c.e2e) << c.task;
  }
}

TEST(TestTaskAcceptance, TheNewestRunOfTheTaskIsChosen) {
  // Must be in place before any store is read, since a time without a zone is interpreted in local
  // time.
  FixedZone zone;
  struct Case {
    const char* name;
    ordered_json runs;
    ordered_json task_id;
    const char* chosen;  // "" : none
  };
  // The zone cases turn on conversion: 07:00 local is 23:00 UTC the day before, so 00:30Z is
  // newer, while 08:00+08:00 is 00:00 UTC and beats 23:59Z of the previous day. In the field order
  // case, run b is dated by completed_at, and its huge timestamp is never considered.
  const Case cases[] = {
      {"the later time wins over list order",
       {run("a", 1, {{"completed_at", "2026-01-01T10:00:00Z"}}), run("b", 1, {{"completed_at", "2026-01-02T10:00:00Z"}})},
       1, "b"},
      {"no time anywhere: the first listed",
       {run("a", 1), run("b", 1)}, 1, "a"},
      {"equal times: the first listed",
       {run("a", 1, {{"timestamp", 100}}), run("b", 1, {{"timestamp", "100"}})}, 1, "a"},
      {"a run with a time before one without",
       {run("a", 1), run("b", 1, {{"timestamp", 5}})}, 1, "b"},
      {"the first usable field decides; blank and unreadable texts are passed over",
       {run("a", 1, {{"completed_at", "  "}, {"finished_at", "soon"}, {"created_at", "2026-01-03T00:00:00Z"}}),
        run("b", 1, {{"completed_at", "2026-01-02T00:00:00Z"}, {"timestamp", 9e12}})},
       1, "a"},
      {"without a zone it is local time (08:00 here is 00:00 UTC)",
       {run("a", 1, {{"completed_at", "2026-01-01T07:00:00"}}), run("b", 1, {{"completed_at", "2026-01-01T00:30:00Z"}})},
       1, "b"},
      {"an offset is honoured",
       {run("a", 1, {{"completed_at", "2026-01-01T08:00:00+08:00"}}), run("b", 1, {{"completed_at", "2025-12-31T23:59:00Z"}})},
       1, "a"},
      {"ids match as text", {run("a", "8"), run("b", 8)}, 8, "a"},
      {"other tasks' runs and non-objects are ignored", {run("a", 2), "junk", 3}, 1, ""},
      {"no task id: none", {run("a", nullptr), run("b", "")}, nullptr, ""},
      {"an empty id is no id", {run("a", ""), run("b", "")}, "", ""},
  };
  for (const Case& c : cases) {
    qvtest::ProjectFixture p;
    store_runs(p, c.runs);
    auto got = latest_test_run_for_feature(p.dir(), c.task_id);
    if (std::string(c.chosen).empty()) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      // Stops the test here if nothing was found, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ((*got)["id"], c.chosen) << c.name;
    }
  }
}

TEST(TestTaskAcceptance, ABrokenStoreIsNoReport) {
  // In turn: an empty file, malformed JSON, an array at the top level, runs that are not an array,
  // and a bare string. Each must read as no report, without an exception escaping.
  const char* stores[] = {"", "{not json", "[1, 2]", R"({"runs": {"a": 1}})", "\"text\""};
  for (const char* text : stores) {
    qvtest::ProjectFixture p;
    p.write(".kelvory/testing/test-runs.json", text);
    EXPECT_FALSE(latest_test_run_for_feature(p.dir(), 1).has_value()) << text;
    ordered_json gate = verify_test_task_result(p.dir(), {{"id", 1}, {"category", "test"}});
    EXPECT_FALSE(gate["passed"].get<bool>()) << text;
    EXPECT_EQ(gate["all_issues"], ordered_json::array({"[冒烟测试报告] 未找到该测试任务的测试运行报告"})) << text;
    // With no run found, the details carry only the task's id; test_run_id and summary appear once
    // there is a run.
    EXPECT_EQ(gate["checks"][0]["details"], (ordered_json{{"feature_id", 1}})) << text;
  }
  // Here the store file does not exist at all, unlike the cases above, where it exists but is
  // unusable.
  qvtest::ProjectFixture missing;
  EXPECT_FALSE(verify_test_task_result(missing.dir(), {{"id", 1}})["passed"].get<bool>());
  EXPECT_FALSE(std::filesystem::exists(missing.dir() / ".kelvory" / "testing")) << "reading creates nothing";
}

TEST(TestTaskAcceptance, TheRunsSummaryDecides) {
  struct Case {
    ordered_json summary;
    const char* issue;  // "" : passed
  };
  // Passing takes a positive total, no failures and at least one passed case. Numeric text such as
  // "4" and the float 4.0 count as numbers, but true under failed is not taken as 1. A total of -1
  // is treated like zero even with 5 passed, and a summary that is not an object like an empty
  // one.
  const Case cases[] = {
      {{{"total", 3}, {"passed", 3}, {"failed", 0}}, ""},
      {{{"total", 3}, {"passed", 2}, {"failed", 1}}, "测试报告仍有 1 个失败用例"},
      {{{"total", 0}, {"passed", 0}, {"failed", 0}}, "测试报告没有记录任何用例"},
      {ordered_json::object(), "测试报告没有记录任何用例"},
      {{{"total", 2}, {"passed", 0}, {"failed", 0}}, "测试报告没有通过用例"},
      {{{"total", "4"}, {"passed", "4"}, {"failed", "0"}}, ""},
      {{{"total", 4}, {"passed", 4.0}, {"failed", true}}, ""},
      {{{"total", -1}, {"passed", 5}, {"failed", 0}}, "测试报告没有记录任何用例"},
      {"3 passed", "测试报告没有记录任何用例"},
  };
  for (const Case& c : cases) {
    qvtest::ProjectFixture p;
    ordered_json r = run("r1", 5);
    r["summary"] = c.summary;
    store_runs(p, ordered_json::array({r}));
    // The run was stored for the number 5 and the task asks with the text "5", so the match has to
    // be made on text here too.
    ordered_json gate = verify_test_task_result(p.dir(), {{"id", "5"}, {"category", "test"}});
    const std::string issue = c.issue;
    EXPECT_EQ(gate["passed"].get<bool>(), issue.empty()) << c.summary;
    ASSERT_EQ(gate["checks"].size(), 1u);
    const ordered_json& check = gate["checks"][0];
    EXPECT_EQ(check["name"], "冒烟测试报告");
    EXPECT_EQ(check["issues"], issue.empty() ? ordered_json::array() : ordered_json::array({issue})) << c.summary;
    // The details repeat the input unconverted: the id stays text, and the summary appears exactly
    // as stored, even when its values had to be interpreted for the verdict.
    EXPECT_EQ(check["details"], (ordered_json{{"feature_id", "5"}, {"test_run_id", "r1"}, {"summary", c.summary}}));
  }
}

TEST(TestTaskAcceptance, AnEndToEndTaskHasItsOwnCheckAndTheAsyncFormAgrees) {
  qvtest::ProjectFixture p;
  store_runs(p, ordered_json::array({run("r1", 3)}));
  // The task has no category, so the skill type alone must select the end-to-end check name.
  ordered_json task{{"id", 3}, {"skill_type", "Playwright-Skill"}};
  ordered_json gate = verify_test_task_result(p.dir(), task);
  EXPECT_TRUE(gate["passed"].get<bool>());
  EXPECT_EQ(gate["checks"][0]["name"], "E2E 测试报告");
  // Compares the whole result, not just the verdict. With ordered_json the order of keys counts as
  // well, so both forms must build the object in the same sequence.
  EXPECT_EQ(http::block_on(verify_test_task_result_async(p.dir(), task)), gate);
}

}  // namespace
}  // namespace quorvanel
