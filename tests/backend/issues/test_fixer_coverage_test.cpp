// Failed tests turned into fix tasks (the analysis rules, ids after the largest, a damaged
// task list refused), and coverage with fake tools (fresh summaries read, stale ones never,
// a failed backend measurement, the report's icons, order and suggestions).
#include "backend/issues/coverage_analyzer.h"
#include "backend/issues/test_fixer.h"

#include <gtest/gtest.h>

#include "backend/foundation/stores/task_lists.h"
#include "backend/utils/subprocess_utils.h"
#include "tests/support/project_fixture.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

TEST(TestFailureAnalysisTest, RulesPickCauseSuggestionAndPriority) {
  struct Case {
    std::string error, cause, suggestion_start, priority;
  } cases[] = {
      {"AssertionError: 1 != 2", "断言失败，实际结果与预期不符", "1. 检查测试的预期值是否正确", "medium"},
      {"ModuleNotFoundError: No module named 'x'", "模块导入失败，依赖缺失", "1. 检查依赖是否已安装", "high"},
      {"TypeError: bad; ImportError later", "类型错误，参数类型不匹配", "1. 检查依赖是否已安装", "high"},
      {"Fatal: Timeout while waiting", "操作超时", "1. 查看完整的错误堆栈", "high"},
      {"KeyError: 'a'", "字典键不存在", "1. 查看完整的错误堆栈", "medium"},
      {std::string(150, 'z'), "测试失败: " + std::string(100, 'z'), "1. 查看完整的错误堆栈", "medium"},
  };
  for (const Case& c : cases) {
    ojson analysis = analyze_test_failure("/p", "t", c.error);
    EXPECT_EQ(analysis["root_cause"], c.cause) << c.error;
    EXPECT_EQ(analysis["fix_suggestion"].get<std::string>().rfind(c.suggestion_start, 0), 0u) << c.error;
    EXPECT_EQ(analysis["priority"], c.priority) << c.error;
  }
  const std::string trace = "File \"app/x.py\", line 1\nFile \"/usr/lib/y.py\", line 2\nFile \"app/x.py\", line 3\n";
  EXPECT_EQ(analyze_test_failure("/p", "t", "E", trace, "tests/test_x.py")["affected_files"],
            ojson({"tests/test_x.py", "app/x.py"}));
  std::string many;
  for (int i = 0; i < 8; ++i) many += "File \"m" + std::to_string(i) + ".py\"\n";
  EXPECT_EQ(analyze_test_failure("/p", "t", "E", many)["affected_files"].size(), 5u);
}

TEST(TestFailureAnalysisTest, FixTasksFollowTheLargestIdAndRefuseADamagedList) {
  qvtest::ProjectFixture p;
  p.json(".kelvory/feature-list.json", ojson::parse(R"([{"id": 41, "description": "old"}, {"description": "no id"}])"));
  ojson failed = ojson::parse(R"([
    {"name": "tests/test_a.py::test_one", "error": "AssertionError: x", "file": "tests/test_a.py"},
    {"name": "tests/test_a.py::test_two", "error": "ImportError: y"}])");
  ojson result = auto_fix_failed_tests("p1", p.dir(), failed);
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["features_created"], 2);
  ojson tasks = task_lists::load_features(p.dir() / ".kelvory/feature-list.json");
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(tasks[2]["id"], 42);
  EXPECT_EQ(tasks[2]["priority"], 2);
  EXPECT_EQ(tasks[3]["id"], 43);
  EXPECT_EQ(tasks[3]["priority"], 1);
  EXPECT_EQ(tasks[2]["type"], "bug_fix");
  EXPECT_EQ(tasks[2]["status"], "pending");
  EXPECT_EQ(tasks[2]["passes"], false);
  EXPECT_EQ(tasks[2]["related_test"], "tests/test_a.py::test_one");
  EXPECT_EQ(tasks[2]["description"],
            "修复测试失败: tests/test_a.py::test_one\n\n**根本原因**: 断言失败，实际结果与预期不符\n\n**受影响文件**:\n"
            "- tests/test_a.py\n\n**修复建议**:\n1. 检查测试的预期值是否正确\n2. 验证被测试代码的实现逻辑\n"
            "3. 确认测试数据是否符合预期\n");
  EXPECT_EQ(tasks[2]["ai_analysis"]["root_cause"], "断言失败，实际结果与预期不符");

  p.write(".kelvory/feature-list.json", "[{\"id\": 1,");
  EXPECT_THROW(auto_fix_failed_tests("p1", p.dir(), failed), task_lists::TaskListDamagedError);
  EXPECT_EQ(qvtest::read_file(p.dir() / ".kelvory/feature-list.json"), "[{\"id\": 1,");
}

// Fake `python3` and `npm` that write the summary named in the project's `.cov` files.
class CoverageTest : public ::testing::Test {
 protected:
  CoverageTest() : path_guard_("PATH", bin_.dir().string() + ":/usr/bin:/bin") {
    reset_enriched_env_cache_for_tests();
    bin_.script("python3",
                "echo \"$*\" > .python-args\n[ -f .hang ] && sleep 300\n"
                "for a in \"$@\"; do case \"$a\" in --cov-report=json:*) out=\"${a#--cov-report=json:}\";; esac; done\n"
                "[ -f .cov ] && cp .cov \"$out\"\nexit 0\n");
    bin_.script("npm", "[ -f .cov ] && mkdir -p coverage && cp .cov coverage/coverage-summary.json\nexit 1\n");
  }
  ~CoverageTest() override { reset_enriched_env_cache_for_tests(); }

  qvtest::ProjectFixture bin_, p_;
  qvtest::EnvGuard path_guard_;
};

const char* const kBackendCoverage = R"({"totals": {"percent_covered": 72.5, "num_statements": 40, "missing_lines": 11,
  "covered_lines": 29}, "files": {"app/a.py": {"summary": {"percent_covered": 50.0, "num_statements": 10,
  "missing_lines": 5, "covered_lines": 5}}, "app/b.py": {"summary": {"percent_covered": 90.0}}}})";

TEST_F(CoverageTest, FreshSummariesAreReadAndStaleOnesNever) {
  p_.write("pyproject.toml", "");
  p_.write(".cov", kBackendCoverage);
  p_.write("coverage.json", "the user's own");
  auto data = run_coverage_analysis(p_.dir(), "backend");
  ASSERT_TRUE(data);
  // pytest-cov writes its report to a file of the run, never the project's.
  const std::string args = qvtest::read_file(p_.dir() / ".python-args");
  EXPECT_EQ(args.rfind("-m pytest --cov=. --cov-report=json:/", 0), 0u) << args;
  EXPECT_NE(args.find("/coverage.json --cov-report=term\n"), std::string::npos) << args;
  EXPECT_EQ(qvtest::read_file(p_.dir() / "coverage.json"), "the user's own");
  EXPECT_EQ((*data)["total_coverage"], 72.5);
  EXPECT_EQ((*data)["summary"], ojson::parse(R"({"statements": 40, "missing": 11, "covered": 29})"));
  EXPECT_EQ((*data)["files"][1], ojson::parse(R"({"file": "app/b.py", "coverage": 90.0, "statements": 0, "missing": 0,
                                                  "covered": 0})"));
  // The front end's total replaces the backend's; its files are added; the backend's counts stay.
  p_.write("frontend/package.json", "{}");
  p_.write("frontend/.cov", R"({"total": {"lines": {"pct": 90}}, "src/x.ts": {"lines": {"pct": 75, "total": 8, "covered": 6}}})");
  data = run_coverage_analysis(p_.dir(), "all");
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["total_coverage"], 90);
  EXPECT_EQ((*data)["summary"]["statements"], 40);
  EXPECT_EQ((*data)["files"].size(), 3u);
  EXPECT_EQ((*data)["files"][2]["missing"], 2);

  // The tools write nothing this time: the summaries of the earlier run are not this run's.
  fs::remove(p_.dir() / ".cov");
  fs::remove(p_.dir() / "frontend/.cov");
  const std::string summary = qvtest::read_file(p_.dir() / "frontend/coverage/coverage-summary.json");
  EXPECT_FALSE(run_coverage_analysis(p_.dir(), "all"));
  EXPECT_FALSE(run_coverage_analysis(p_.dir(), "frontend"));
  EXPECT_EQ(qvtest::read_file(p_.dir() / "frontend/coverage/coverage-summary.json"), summary);
  // A summary from before the run, whatever its time says, is not this run's either.
  fs::last_write_time(p_.dir() / "frontend/coverage/coverage-summary.json",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_FALSE(run_coverage_analysis(p_.dir(), "frontend"));
  // Targets that measure nothing.
  p_.write(".cov", kBackendCoverage);
  EXPECT_FALSE(run_coverage_analysis(p_.dir(), "e2e"));
  fs::remove(p_.dir() / "frontend/package.json");
  EXPECT_FALSE(run_coverage_analysis(p_.dir(), "frontend"));
}

TEST_F(CoverageTest, ABackendFailureGivesNothing) {
  p_.write("pytest.ini", "");
  p_.write("coverage.json", kBackendCoverage);  // left by an earlier run
  p_.write(".cov", "not json");
  EXPECT_FALSE(run_coverage_analysis(p_.dir(), "backend"));
  EXPECT_EQ(qvtest::read_file(p_.dir() / "coverage.json"), kBackendCoverage);
  // The tool wrote nothing: the earlier run's file is neither read nor touched.
  fs::remove(p_.dir() / ".cov");
  EXPECT_FALSE(run_coverage_analysis(p_.dir(), "backend"));
  EXPECT_EQ(qvtest::read_file(p_.dir() / "coverage.json"), kBackendCoverage);
}

TEST(CoverageReportTest, IconsOrderAndSuggestions) {
  ojson data = ojson::parse(R"({"total_coverage": 61.25, "summary": {"statements": 10, "missing": 4, "covered": 6},
    "files": [{"file": "ok.py", "coverage": 80.0, "statements": 5, "missing": 1, "covered": 4},
              {"file": "mid.py", "coverage": 60.0, "statements": 5, "missing": 2, "covered": 3}]})");
  for (int i = 0; i < 7; ++i)
    data["files"].push_back({{"file", "low" + std::to_string(i) + ".py"}, {"coverage", 59.9 - i}, {"statements", 1},
                             {"missing", 1}, {"covered", 0}});
  const std::string report = generate_coverage_report(data);
  EXPECT_EQ(report.rfind("# 测试覆盖率报告\n\n## 总体覆盖率\n\n**61.2%**\n\n- 总语句数: 10\n- 已覆盖: 6\n- 未覆盖: 4\n\n", 0), 0u)
      << report;
  EXPECT_NE(report.find("| ✅ ok.py | 80.0% | 5 | 4 | 1 |"), std::string::npos);
  EXPECT_NE(report.find("| ⚠️ mid.py | 60.0% |"), std::string::npos);
  EXPECT_LT(report.find("low6.py"), report.find("low0.py"));  // lowest first
  EXPECT_LT(report.find("low0.py"), report.find("mid.py"));
  EXPECT_NE(report.find("以下文件覆盖率较低，建议增加测试用例：\n\n- low0.py (59.9%)\n"), std::string::npos);
  EXPECT_NE(report.find("- low4.py (55.9%)"), std::string::npos);
  EXPECT_EQ(report.find("- low5.py"), std::string::npos);  // only the first five
  data["files"] = ojson::array({data["files"][0]});
  const std::string good = generate_coverage_report(data);
  EXPECT_EQ(good.substr(good.size() - std::string("所有文件覆盖率良好！继续保持。").size()), "所有文件覆盖率良好！继续保持。");
}

}  // namespace
}  // namespace quorvanel
