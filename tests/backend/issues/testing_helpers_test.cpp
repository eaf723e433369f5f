// Framework detection and the console output parser: the marker files and targets, the pytest
// line and summary rules (with counts too large and durations that are no number), the vitest
// markers, the bounded kept text and test list with exact counts, and the exit status rule.
#include "backend/issues/testing_helpers.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;
using qvtest::write_file;

TEST(DetectTestFramework, MarkersAndTargets) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* target;
    const char* framework;  // nullptr: none
    const char* command;
  };
  const std::string scripts = R"({"scripts": {"test": "vitest", "test:unit": "vitest", "test:e2e": "playwright test"}})";
  std::vector<Case> cases = {
      {"pyproject and frontend, all: pytest", {{"pyproject.toml", ""}, {"frontend/package.json", scripts}}, "all",
       "pytest", "python -m pytest -v --tb=short"},
      {"pyproject and frontend, frontend: npm", {{"pyproject.toml", ""}, {"frontend/package.json", scripts}}, "frontend",
       "npm-test", "npm test -- --run"},
      {"a tests folder", {{"tests/test_a.py", ""}}, "backend", "pytest", "python -m pytest -v --tb=short"},
      {"unit script", {{"frontend/package.json", scripts}}, "unit", "vitest", "npm run test:unit -- --run"},
      {"e2e script", {{"frontend/package.json", scripts}}, "e2e", "playwright", "npm run test:e2e"},
      {"unit without its script falls back to test", {{"frontend/package.json", R"({"scripts": {"test": "x"}})"}}, "unit",
       "npm-test", "npm test -- --run"},
      {"backend never falls through to npm", {{"frontend/package.json", scripts}}, "backend", nullptr, ""},
      {"a root package.json is not looked at", {{"package.json", scripts}}, "all", nullptr, ""},
      {"a broken package.json counts as absent", {{"frontend/package.json", "{oops"}}, "frontend", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    for (const auto& [path, content] : c.files) write_file(dir / path, content);
    auto info = _detect_test_framework(dir.path(), c.target);
    if (!c.framework) {
      EXPECT_FALSE(info.has_value());
      continue;
    }
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->framework, c.framework);
    EXPECT_EQ(info->command_str, c.command);
    if (info->framework == "pytest") EXPECT_FALSE(info->cwd.has_value());
    else EXPECT_EQ(info->cwd, dir / "frontend");
  }
}

TEST(ParseTestOutput, PytestLinesAndSummaries) {
  struct Case {
    const char* name;
    std::string output;
    int64_t passed, failed, skipped, total;
    double duration;
    size_t entries;
  };
  std::vector<Case> cases = {
      {"a passed line and a summary without failures", "tests/smoke/test_health.py::test_health PASSED\n1 passed in 0.42s",
       1, 0, 0, 1, 0.0, 1},
      {"a test inside a class adds nothing", "t.py::TestA::test_b PASSED", 0, 0, 0, 0, 0.0, 0},
      {"the summary replaces passed and failed", "a.py::x FAILED\na.py::y SKIPPED\n3 passed, 2 failed in 1.50s", 3, 2, 1,
       6, 1.5, 2},
      {"failed before passed is no summary", "2 failed, 3 passed in 1.50s", 0, 0, 0, 0, 0.0, 0},
      {"the first summary wins", "1 passed, 1 failed in 2s\n5 passed, 5 failed in 9s", 1, 1, 0, 2, 2.0, 0},
      {"a duration that is no number is 0", "4 passed, 1 failed in 1.2.3s", 4, 1, 0, 5, 0.0, 0},
      {"a count too large to hold is no summary", "99999999999999999999 passed, 1 failed in 1s\n2 passed, 1 failed in 3s",
       2, 1, 0, 3, 3.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedTestOutput p = _parse_test_output(c.output, "pytest");
    EXPECT_EQ(p.passed, c.passed);
    EXPECT_EQ(p.failed, c.failed);
    EXPECT_EQ(p.skipped, c.skipped);
    EXPECT_EQ(p.total, c.total);
    EXPECT_DOUBLE_EQ(p.duration, c.duration);
    EXPECT_EQ(p.tests.size(), c.entries);
  }
  ParsedTestOutput one = _parse_test_output("tests/smoke/test_health.py::test_health PASSED", "pytest");
  EXPECT_EQ(one.tests[0], (ojson{{"name", "tests/smoke/test_health.py::test_health"}, {"status", "passed"},
                                 {"file", "tests/smoke/test_health.py"}}));
  ParsedTestOutput failed = _parse_test_output(" a.py ::test_x FAILED - assert", "pytest");
  EXPECT_EQ(failed.tests[0], (ojson{{"name", "a.py::test_x"}, {"status", "failed"}, {"file", "a.py"},
                                    {"error", "查看详细日志"}}));
}

TEST(ParseTestOutput, VitestAndOtherTools) {
  ParsedTestOutput v = _parse_test_output("✓ adds\n✗ subtracts\nPASS and FAIL\nnothing", "vitest");
  EXPECT_EQ(v.passed, 2);
  EXPECT_EQ(v.failed, 1);
  EXPECT_EQ(v.total, 3);
  EXPECT_TRUE(v.tests.empty());
  EXPECT_EQ(_parse_test_output("✓ a\nFAIL b", "npm-test").total, 2);
  EXPECT_EQ(_parse_test_output("✓ a\n1 passed, 1 failed in 1s", "playwright").total, 0);
}

TEST(ParseTestOutput, CountsStayExactWhileTheListIsBounded) {
  TestOutputParser parser("pytest");
  const int n = 20000;
  for (int i = 0; i < n; ++i)
    parser.feed_line("tests/test_mod.py::test_case_" + std::to_string(i) + (i % 10 == 0 ? " FAILED" : " PASSED"));
  ParsedTestOutput p = parser.result();
  EXPECT_EQ(p.passed, n - n / 10);
  EXPECT_EQ(p.failed, n / 10);
  EXPECT_EQ(static_cast<int64_t>(p.tests.size()) + p.tests_omitted, n);
  EXPECT_LT(p.tests.dump().size(), TEST_ITEMS_FAILED_BUDGET + TEST_ITEMS_OTHER_BUDGET + 16 * 1024);
  size_t failed_kept = 0;
  for (const auto& t : p.tests) failed_kept += t["status"] == "failed";
  EXPECT_GT(failed_kept, 100u);  // failures keep their own share
}

TEST(TestOutputCollector, KeepsHeadAndTailWithinTheLimit) {
  TestOutputCollector small(1 << 20);
  small.add_line("one");
  small.add_line("two");
  EXPECT_EQ(small.text(), "one\ntwo\n");

  TestOutputCollector c(64 * 1024);
  for (int i = 0; i < 100000; ++i) c.add_line("line " + std::to_string(i));
  std::string text = c.text();
  EXPECT_LE(text.size(), 64u * 1024);
  EXPECT_EQ(text.substr(0, 7), "line 0\n");
  EXPECT_NE(text.find("line 99999\n"), std::string::npos);
  EXPECT_NE(text.find("of output left out"), std::string::npos);
  EXPECT_EQ(c.lines(), 100000u);
}

TEST(CleanTestLine, CutsLongLinesAtACharacterAndDropsTrailingBlanks) {
  EXPECT_EQ(clean_test_line("ok  \t\r"), "ok");
  std::string wide;
  while (wide.size() < TEST_OUTPUT_MAX_LINE_BYTES + 10) wide += "测";
  std::string cut = clean_test_line(wide);
  EXPECT_LE(cut.size(), TEST_OUTPUT_MAX_LINE_BYTES);
  EXPECT_EQ(cut.size() % 3, 0u);
}

TEST(ApplyExitStatus, TheExitOfTheToolCounts) {
  auto run_with = [](int64_t failed) {
    ojson run = {{"summary", {{"total", failed}, {"passed", 0}, {"failed", failed}, {"skipped", 0}}},
                 {"tests", ojson::array()}};
    return run;
  };
  struct Case {
    const char* name;
    TestToolExit exit;
    int64_t failed_before;
    std::optional<std::string> added;
    ojson exit_code;
  };
  std::vector<Case> cases = {
      {"exit 0 adds nothing", {.exit_code = 0}, 0, std::nullopt, 0},
      {"a failing exit without failures", {.exit_code = 2}, 0, "npm exited with 2", 2},
      {"a failing exit with failures adds nothing", {.exit_code = 1}, 3, std::nullopt, 1},
      {"a signal", {.signal = 9}, 0, "npm was ended by signal 9", -9},
      {"a time-out", {.signal = 15, .timed_out = true, .timeout_seconds = 60}, 0, "npm timed out after 60s", -15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ojson run = run_with(c.failed_before);
    apply_exit_status(run, "npm", c.exit);
    EXPECT_EQ(run["exit_code"], c.exit_code);
    if (!c.added) {
      EXPECT_TRUE(run["tests"].empty());
      continue;
    }
    ASSERT_EQ(run["tests"].size(), 1u);
    EXPECT_EQ(run["tests"][0]["name"], *c.added);
    EXPECT_EQ(run["tests"][0]["status"], "failed");
    EXPECT_EQ(run["summary"]["failed"], 1);
    EXPECT_EQ(run["summary"]["total"], 1);
  }
}

}  // namespace
}  // namespace quorvanel
