// The JSON report parsers: the Playwright walk (names, files, statuses, errors), its summary
// from stats or from the entries with millisecond durations, the pytest report file, the
// docstrings and the smoke test titles; every bad input gives the empty result.
#include "backend/issues/test_report_parsers.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;
using qvtest::write_file;

const ojson kEmpty = ojson::parse(
    R"({"summary": {"total": 0, "passed": 0, "failed": 0, "skipped": 0, "duration": 0.0}, "tests": []})");

TEST(PlaywrightReport, StatsAndSpecs) {
  ojson report = ojson::parse(R"({
    "stats": {"expected": 1, "unexpected": 1, "skipped": 0, "duration": 2400},
    "suites": [{"title": "login.spec.ts", "file": "login.spec.ts", "specs": [
      {"title": "shows the form", "tests": [{"results": [{"status": "passed", "duration": 1200}]}]},
      {"title": "signs in", "tests": [{"status": "unexpected", "results": [
        {"status": "failed", "duration": 1200, "error": {"message": "locator not found", "stack": ""}}]}]}
    ], "suites": [{"title": " nested ", "specs": [{"tests": [{"status": "skipped", "results": []}]}]}]}]
  })");
  ojson out = parse_playwright_json_report(report.dump(), "fallback.spec.ts");
  EXPECT_EQ(out["summary"], (ojson{{"total", 2}, {"passed", 1}, {"failed", 1}, {"skipped", 0}, {"duration", 2.4}}));
  ASSERT_EQ(out["tests"].size(), 3u);
  EXPECT_EQ(out["tests"][0], (ojson{{"name", "login.spec.ts > shows the form"}, {"status", "passed"},
                                    {"file", "login.spec.ts"}, {"duration", 1.2}}));
  EXPECT_EQ(out["tests"][1]["status"], "failed");
  EXPECT_EQ(out["tests"][1]["error"], "locator not found");
  EXPECT_EQ(out["tests"][2]["name"], "login.spec.ts > nested > unnamed-spec");
  EXPECT_EQ(out["tests"][2]["status"], "skipped");
  EXPECT_EQ(out["tests"][2]["file"], "login.spec.ts");  // inherited from the parent suite
}

TEST(PlaywrightReport, DurationsAreAlwaysMilliseconds) {
  for (auto [ms, seconds] : {std::pair{800.0, 0.8}, {1001.0, 1.001}, {5.0, 0.005}}) {
    ojson report = {{"suites", {{{"specs", {{{"title", "t"}, {"tests", {{{"results", {{{"status", "passed"}, {"duration", ms}}}}}}}}}}}}}};
    ojson out = parse_playwright_json_report(report.dump());
    EXPECT_DOUBLE_EQ(out["tests"][0]["duration"].get<double>(), seconds) << ms;
    EXPECT_EQ(out["tests"][0]["file"], "playwright");
    // No stats: the summary is counted from the entries.
    EXPECT_EQ(out["summary"]["total"], 1);
    EXPECT_EQ(out["summary"]["passed"], 1);
  }
}

TEST(PlaywrightReport, ErrorTextsAndStatuses) {
  ojson report = ojson::parse(R"({"stats": {"expected": 0, "unexpected": 0, "skipped": 0}, "suites": [{"specs": [
    {"title": "retried", "tests": [{"results": [
      {"status": "timedOut", "duration": "slow", "error": "first"},
      {"status": "interrupted", "error": {"message": " m ", "value": "v", "stack": " s "}}]}]},
    {"title": "skipped then failed", "tests": [{"results": [{"status": "skipped"}, {"status": "failed"}]}]},
    {"title": "no results, failed", "tests": [{"status": "failed"}]}
  ]}]})");
  ojson out = parse_playwright_json_report(report.dump());
  EXPECT_EQ(out["tests"][0]["error"], "first\n\nm\nv\ns");
  EXPECT_EQ(out["tests"][0]["duration"], 0.0);
  EXPECT_EQ(out["tests"][1]["status"], "failed");
  EXPECT_EQ(out["tests"][2]["status"], "failed");
  EXPECT_EQ(out["summary"]["failed"], 3);
}

// Each project's run of a spec is an entry of its own, under the project's name; a test's
// status over its retries decides (flaky and expected pass, unexpected fails), and the flaky
// ones count as passed.
TEST(PlaywrightReport, EveryProjectsRunAndTheOutcomeOverRetries) {
  ojson report = ojson::parse(R"({
    "stats": {"expected": 2, "unexpected": 1, "flaky": 1, "skipped": 0, "duration": 1000},
    "suites": [{"title": "a.spec.js", "file": "a.spec.js", "specs": [
      {"title": "retried", "tests": [
        {"projectName": "chromium", "status": "flaky", "results": [
          {"status": "failed", "error": {"message": "first try"}}, {"status": "passed"}]},
        {"projectName": "firefox", "status": "unexpected", "results": [
          {"status": "failed", "error": {"message": "both tries"}}, {"status": "failed"}]}]},
      {"title": "known bug", "tests": [{"projectName": "chromium", "status": "expected", "results": [{"status": "failed"}]}]},
      {"title": "plain", "tests": [{"projectName": "", "status": "expected", "results": [{"status": "passed"}]}]}
    ]}]
  })");
  ojson out = parse_playwright_json_report(report.dump());
  EXPECT_EQ(out["summary"], (ojson{{"total", 4}, {"passed", 3}, {"failed", 1}, {"skipped", 0}, {"duration", 1.0}}));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& t : out["tests"]) got.emplace_back(t["name"], t["status"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"chromium > a.spec.js > retried", "passed"},
                                                                   {"firefox > a.spec.js > retried", "failed"},
                                                                   {"chromium > a.spec.js > known bug", "passed"},
                                                                   {"a.spec.js > plain", "passed"}}));
  EXPECT_FALSE(out["tests"][0].contains("error"));
  EXPECT_EQ(out["tests"][1]["error"], "both tries");
}

TEST(PlaywrightReport, BadInputGivesTheEmptyResult) {
  qvtest::LogCapture log("test_report_parsers");
  for (const char* text : {"", "not json", "[1]", R"({"stats": {"expected": "many"}, "suites": []})",
                           R"({"stats": {"expected": 99999999999999999999999}})"})
    EXPECT_EQ(parse_playwright_json_report(text), kEmpty) << text;
  EXPECT_GE(log.at(spdlog::level::warn).size(), 4u);
}

TEST(PytestReport, EntriesSummaryAndErrors) {
  qvtest::TempDir dir;
  ojson report = {
      {"duration", 3.14159},
      {"summary", {{"total", 4}, {"passed", 1}, {"failed", 1}, {"skipped", 1}, {"deselected", 2}}},
      {"tests",
       {{{"nodeid", "tests/test_a.py::test_ok"}, {"outcome", "passed"}, {"duration", 0.12345}},
        {{"nodeid", "tests/test_a.py::test_bad"}, {"outcome", "failed"}, {"call", {{"longrepr", std::string(600, 'e')}}}},
        {{"nodeid", "plain"}, {"outcome", "xfailed"}}}}};
  write_file(dir / "report.json", report.dump());
  ojson out = parse_pytest_json_report(dir / "report.json");
  EXPECT_EQ(out["summary"], (ojson{{"total", 4}, {"passed", 1}, {"failed", 1}, {"skipped", 3}, {"duration", 3.14}}));
  EXPECT_EQ(out["tests"][0], (ojson{{"name", "tests/test_a.py::test_ok"}, {"status", "passed"},
                                    {"file", "tests/test_a.py"}, {"duration", 0.123}}));
  EXPECT_EQ(out["tests"][1]["error"], std::string(500, 'e') + "...");
  EXPECT_EQ(out["tests"][2]["status"], "skipped");
  EXPECT_EQ(out["tests"][2]["file"], "plain");

  qvtest::LogCapture log("test_report_parsers");
  EXPECT_EQ(parse_pytest_json_report(dir / "missing.json"), kEmpty);
  write_file(dir / "bad.json", "{");
  EXPECT_EQ(parse_pytest_json_report(dir / "bad.json"), kEmpty);
  auto warnings = log.at(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("pytest JSON 报告不存在: ", 0), 0u);
  EXPECT_EQ(warnings[1].rfind("解析 pytest JSON 报告失败: ", 0), 0u);
}

TEST(PytestReport, Docstrings) {
  ojson report = ojson::parse(R"({"collectors": [
    {"result": [{"nodeid": "a::t1", "doc": "  First.  "}, {"nodeid": "a::t2", "doc": ""}, {"nodeid": "", "doc": "x"}]},
    {"result": [{"nodeid": "a::t1", "doc": "Later."}]}, {"nothing": true}]})");
  EXPECT_EQ(extract_test_docstrings(report), (ojson{{"a::t1", "Later."}}));
}

TEST(SmokeTestTitles, FromTheTaskList) {
  qvtest::TempDir project;
  ojson run = {{"tests",
                {{{"name", "tests/test_smoke.py::test_smoke_007_login"}},
                 {{"name", "test_feature_3"}},
                 {{"name", "test_feature_9"}},
                 {{"name", "other"}}}}};
  EXPECT_EQ(enrich_smoke_test_titles(run, project.path()), run);  // no task list
  write_file(project / ".kelvory/feature-list.json",
             R"([{"index": 7, "name": "登录"}, {"index": "3", "name": "搜索"}, {"index": null, "name": "x"}])");
  ojson out = enrich_smoke_test_titles(run, project.path());
  EXPECT_EQ(out["tests"][0]["display_name"], "登录");
  EXPECT_EQ(out["tests"][1]["display_name"], "搜索");
  EXPECT_FALSE(out["tests"][2].contains("display_name"));
  EXPECT_FALSE(out["tests"][3].contains("display_name"));
}

}  // namespace
}  // namespace quorvanel
