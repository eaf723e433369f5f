// Check and gate results, report slugs and the smoke-test entries every milestone check reads.
#include "backend/orchestration/verification/check_result.h"

#include <gtest/gtest.h>

namespace quorvanel {
namespace {

using nlohmann::ordered_json;

TEST(GateResultTest, IssuesAndDiagnosticsComeFromFailedChecksOnly) {
  // Has an issue and so is a failed check, but its severity keeps it from failing a gate. The
  // second gate below shows this.
  CheckResult warning = CheckResult::of("Checkpoint URLs", {"a down"});
  warning.severity = "warning";
  // One check of each kind: passed, failed, skipped and warning. The lint failure alone makes this
  // gate fail.
  GateResult g = gate_of({CheckResult::of("build 验证", {}), CheckResult::of("lint 验证", {"x", "y"}),
                          CheckResult::skipped_because("test 验证", "未配置 test_command"), warning});
  EXPECT_FALSE(g.passed);
  EXPECT_EQ(g.all_issues(), (std::vector<std::string>{"[lint 验证] x", "[lint 验证] y", "[Checkpoint URLs] a down"}));
  ordered_json diagnostics = g.failed_diagnostics();
  // The failed check and the warning each give an entry, while the passed and the skipped one give
  // none. The ASSERT guards the index below.
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_EQ(diagnostics[0], (ordered_json{{"name", "lint 验证"}, {"issues", {"x", "y"}}, {"details", ordered_json::object()}}));
  // A check that did not apply is "not run", never "passed".
  EXPECT_EQ(g.not_run(), std::vector<std::string>{"test 验证: 未配置 test_command"});
  EXPECT_EQ(g.checks[2].status(), "not_run");
  EXPECT_EQ(g.to_json()["checks"][2]["status"], "not_run");

  // The gate passes, yet the warning's issue is still listed, so an empty issue list is a stronger
  // statement than a passed gate.
  GateResult only_warnings = gate_of({CheckResult::of("build 验证", {}), warning});
  EXPECT_TRUE(only_warnings.passed);
  EXPECT_FALSE(only_warnings.all_issues().empty());

  GateResult clean = gate_of({CheckResult::of("build 验证", {})});
  EXPECT_TRUE(clean.passed);
  EXPECT_TRUE(clean.all_issues().empty());
  EXPECT_TRUE(clean.failed_diagnostics().empty());
}

// Letters are lowered, and a run of other characters becomes one dash, trimmed at both ends: in
// "API 测试 v2" the blanks and the Chinese text between them shrink to a single dash. Underscores
// are kept. A name with nothing left becomes "unknown".
TEST(ReportSlugTest, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "unknown"},           {"Milestone 1", "milestone-1"}, {"Alpha Beta/Gamma", "alpha-beta-gamma"},
      {"--x--", "x"},            {"用户登录", "unknown"},        {"  a__b  ", "a__b"},
      {"API 测试 v2", "api-v2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(report_slug(in), want) << in;
}

TEST(SmokeTestNormalizeTest, Cases) {
  struct Case {
    const char* label;
    ordered_json in;
    // Key order counts when ordered_json objects are compared. Entries made from text start with
    // `type`, a map without a type gets it appended, and an empty type is filled in where it
    // stands.
    ordered_json want;
  };
  // In a group, the group name decides the type and is matched with its exact case, so "Api" falls
  // back to frontend. Outside a group, text counts as an API call when it starts with a method and
  // a blank, in either case: "post /items" does, "GET/x" does not. A group may hold one text
  // instead of a list.
  const Case cases[] = {
      {"absent", nullptr, ordered_json::array()},
      {"empty list", ordered_json::array(), ordered_json::array()},
      {"groups",
       {{"api", "GET /health"}, {"e2e_flows", {"用户可以登录"}}, {"ui", {{{"path", "/"}}}}},
       {{{"type", "api"}, {"endpoint", "GET /health"}, {"name", "GET /health"}},
        {{"type", "e2e"}, {"description", "用户可以登录"}, {"name", "用户可以登录"}},
        {{"path", "/"}, {"type", "frontend"}}}},
      {"group Api is no api group", {{"Api", {"x"}}}, {{{"type", "frontend"}, {"description", "x"}, {"name", "x"}}}},
      {"group map keeps its own type", {{"api", {{{"type", "e2e"}, {"test_file", "a"}}}}}, {{{"type", "e2e"}, {"test_file", "a"}}}},
      {"list of texts and maps",
       {"post /items", "首页可以打开", {{"path", "/about"}}},
       {{{"type", "api"}, {"endpoint", "post /items"}, {"name", "post /items"}},
        {{"type", "frontend"}, {"description", "首页可以打开"}, {"name", "首页可以打开"}},
        {{"path", "/about"}, {"type", "frontend"}}}},
      // Typeless maps of a list get their type from their fields, so none escapes its test.
      {"typeless maps",
       {{{"endpoint", "/a"}}, {{"url", "http://localhost:1/"}}, {{"test_file", "t.spec.ts"}}, {{"type", ""}, {"endpoint", "/b"}}},
       {{{"endpoint", "/a"}, {"type", "api"}},
        {{"url", "http://localhost:1/"}, {"type", "frontend"}},
        {{"test_file", "t.spec.ts"}, {"type", "e2e"}},
        {{"type", "api"}, {"endpoint", "/b"}}}},
      {"a map that tells nothing stays typeless", {{{"method", "GET"}}}, {{{"method", "GET"}}}},
      {"single text", "GET /x", {{{"type", "api"}, {"endpoint", "GET /x"}, {"name", "GET /x"}}}},
      {"GET without blank is a page", "GET/x", {{{"type", "frontend"}, {"description", "GET/x"}, {"name", "GET/x"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_smoke_tests(c.in), c.want) << c.label;
}

}  // namespace
}  // namespace quorvanel
