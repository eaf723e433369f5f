// Runs started as a user starts them (the testing socket, then the rerun route) with the real
// tools where the machine-readable report is not there: node --test's TAP when the project's
// script clears NODE_OPTIONS, pytest with its JUnit plug-in switched off, a project without
// tests, a project that writes its own JUnit report, and Playwright's console (a fake npm
// printing its real list output) named as its JSON report names the tests.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backend/foundation/stores/project_data.h"
#include "backend/issues/test_reporter.h"
#include "backend/utils/subprocess_utils.h"
#include "tests/backend/issues/issues_test_util.h"
#include "tests/support/build_paths.h"
#include "tests/support/http_client.h"
#include "tests/support/shipped_app.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;
using qvtest::write_file;

class ConsoleRunTest : public ::testing::Test {
 protected:
  ConsoleRunTest()
      : path_guard_("PATH", bin_.path().string() + ":/usr/bin:/bin"), colour_guard_("PY_COLORS", std::nullopt),
        addopts_guard_("PYTEST_ADDOPTS", std::nullopt) {
    reset_enriched_env_cache_for_tests();
    project_data::save_projects(ojson{{"p1", {{"name", "P"}, {"path", project_.path().string()}}}});
    server_ = std::make_unique<qvtest::ShippedServer>();
  }
  ~ConsoleRunTest() override {
    server_.reset();
    reset_enriched_env_cache_for_tests();
  }

  // A run of the target through the testing socket: the stored record.
  ojson run_tests(const std::string& target) {
    return issues_test::testing_socket_run(server_->port(), "p1", target, 90s);
  }
  ojson rerun_failed(const ojson& run) {
    auto r = qvtest::http_request(server_->port(), "POST",
                                  "/api/testing/p1/rerun-failed?test_run_id=" + run["id"].get<std::string>(), {}, "");
    EXPECT_EQ(r.status, 200) << r.body;
    return ojson::parse(r.body, nullptr, false);
  }
  std::string report_of(const ojson& run) {
    return qvtest::read_file(project_ / (".kelvory/testing/reports/" + run["id"].get<std::string>() + ".md"));
  }

  qvtest::TempDir bin_, project_;
  qvtest::EnvGuard path_guard_, colour_guard_, addopts_guard_;
  std::unique_ptr<qvtest::ShippedServer> server_;
};

// The node here has the junit reporter, which the backend asks for through NODE_OPTIONS; the
// project's script clears it, so node prints TAP (its default when the output is no terminal).
TEST_F(ConsoleRunTest, NodeTapRunsNameEveryTestAndTheirFailuresCanBeRunAgain) {
  write_file(project_ / "frontend/package.json",
             R"({"name": "nt", "scripts": {"test": "env -u NODE_OPTIONS node --test test/"}})");
  write_file(project_ / "frontend/test/math.test.js", R"JS(const { describe, test } = require('node:test');
const assert = require('node:assert');
describe('math', () => {
  test('adds', () => { assert.strictEqual(1 + 1, 2); });
  describe('division', () => {
    test('by zero', () => { assert.strictEqual(1 / 0, 0); });
  });
  test.skip('later', () => {});
});
test('outer', async (t) => {
  await t.test('inner bad', () => { assert.ok(false, 'inner failed'); });
});
)JS");
  ojson run = run_tests("frontend");
  ASSERT_TRUE(run.is_object());
  EXPECT_EQ(run["framework"], "npm-test");
  // node's own counts: tests 5 (the describe blocks are suites), pass 1, fail 3, skipped 1.
  EXPECT_EQ(run["summary"]["total"], 5);
  EXPECT_EQ(run["summary"]["passed"], 1);
  EXPECT_EQ(run["summary"]["failed"], 3);
  EXPECT_EQ(run["summary"]["skipped"], 1);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& t : run["tests"]) got.emplace_back(t["name"], t["status"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"math adds", "passed"},
                                                                    {"math division by zero", "failed"},
                                                                    {"math later", "skipped"},
                                                                    {"outer inner bad", "failed"},
                                                                    {"outer", "failed"}}));
  ASSERT_EQ(run["tests"].size(), 5u);
  EXPECT_EQ(run["tests"][1]["file"], "test/math.test.js");
  EXPECT_EQ(run["tests"][1]["display_name"], "math > division > by zero");
  EXPECT_NE(run["tests"][1]["error"].get<std::string>().find("AssertionError: Expected values to be strictly equal:"),
            std::string::npos);
  EXPECT_EQ(run["tests"][3]["error"], "AssertionError: inner failed");
  EXPECT_FALSE(run.contains("tests_omitted"));

  // Its failures can be fixed and run again.
  auto fixed = qvtest::http_request(server_->port(), "POST", "/api/testing/p1/auto-fix",
                                    {{"Content-Type", "application/json"}}, ojson{{"test_run_id", run["id"]}}.dump());
  ASSERT_EQ(fixed.status, 200) << fixed.body;
  ojson features = ojson::parse(fixed.body)["features"];
  ASSERT_EQ(features.size(), 3u);
  EXPECT_EQ(features[0]["related_test"], "math division by zero");
  EXPECT_EQ(features[0]["ai_analysis"]["root_cause"], "断言失败，实际结果与预期不符");
  ojson rerun = rerun_failed(run);
  EXPECT_EQ(rerun["success"], true) << rerun.dump();
  EXPECT_EQ(rerun["test_run"]["rerun_of"], run["id"]);
  EXPECT_GT(rerun["test_run"]["summary"]["failed"].get<int64_t>(), 0);
}

// node --test whose test leaves helpers that leave its tree: a detached node with an empty
// environment, a sleep a shell backgrounded and exited, a double-forked daemon. None is left
// once the run has ended.
TEST_F(ConsoleRunTest, NodeTestHelpersThatLeftTheToolsTreeEndWithTheRun) {
  write_file(project_ / "frontend/package.json", R"({"name": "nt", "scripts": {"test": "node --test test/"}})");
  write_file(project_ / "frontend/test/helpers.test.js", R"JS(const { test } = require('node:test');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
test('leaves helpers', async () => {
  const d = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 300000)'], { detached: true, stdio: 'ignore', env: {} });
  d.unref();
  fs.writeFileSync('detached', d.pid + '\n');
  spawnSync('/bin/sh', ['-c', 'sleep 300 & echo $! > backgrounded'], { stdio: 'ignore' });
  spawnSync('/bin/sh', ['-c', '(setsid sh -c "sleep 300 & echo \\$! > daemon" &)'], { stdio: 'ignore' });
  const ready = (n) => fs.existsSync(n) && fs.readFileSync(n, 'utf8').endsWith('\n');
  while (!['detached', 'backgrounded', 'daemon'].every(ready)) await new Promise((r) => setTimeout(r, 20));
});
)JS");
  ojson run = run_tests("frontend");
  ASSERT_TRUE(run.is_object());
  EXPECT_EQ(run["summary"]["passed"], 1) << run.dump();
  for (const char* name : {"detached", "backgrounded", "daemon"}) {
    const std::string text = qvtest::read_file(project_ / "frontend" / name);
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_TRUE(issues_test::process_ends(std::stoi(text), std::chrono::seconds(5))) << name << " " << text;
  }
}

// pytest with its JUnit plug-in switched off takes --junitxml and writes nothing: the console
// counts, and each failure keeps its whole message.
TEST_F(ConsoleRunTest, PytestWithoutItsJunitPluginGivesEachFailureItsMessage) {
  write_file(project_ / "pytest.ini", "[pytest]\naddopts = -p no:junitxml\n");
  write_file(project_ / "tests/test_x.py", R"PY(def test_long():
    raise AssertionError("boom " + "and more " * 20)

def test_compare():
    assert 1 == 2

def test_ok():
    pass
)PY");
  ojson run = run_tests("backend");
  ASSERT_TRUE(run.is_object());
  EXPECT_EQ(run["summary"]["total"], 3);
  EXPECT_EQ(run["summary"]["failed"], 2);
  ASSERT_EQ(run["tests"].size(), 3u);
  EXPECT_FALSE(run["tests"][0].contains("duration"));  // the console's entries, not a report's
  EXPECT_EQ(run["tests"][0]["name"], "tests/test_x.py::test_long");
  EXPECT_EQ(run["tests"][0]["error"], "AssertionError: boom " + [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "and more ";
    return s.substr(0, s.size() - 1);
  }());
  EXPECT_EQ(run["tests"][1]["error"], "assert 1 == 2");
}

TEST_F(ConsoleRunTest, APytestProjectWithoutTestsCollectsNone) {
  write_file(project_ / "pytest.ini", "[pytest]\n");
  fs::create_directories(project_ / "tests");
  ojson run = run_tests("backend");
  ASSERT_TRUE(run.is_object());
  EXPECT_EQ(run["exit_code"], 5);
  EXPECT_EQ(run["no_tests_collected"], true);
  EXPECT_EQ(run["summary"], (ojson{{"total", 0}, {"passed", 0}, {"failed", 0}, {"skipped", 0},
                                   {"duration", run["summary"]["duration"]}}));
  EXPECT_EQ(run["tests"], ojson::array());
  EXPECT_NE(report_of(run).find("| ⏱️ 执行时间 | "), std::string::npos);
  EXPECT_NE(report_of(run).find("\n\n⚠️ 本次运行未收集到任何测试。\n"), std::string::npos);
  ojson rerun = rerun_failed(run);
  EXPECT_EQ(rerun, (ojson{{"success", false}, {"message", "该次运行未收集到任何测试"}}));
}

// The project's own --junitxml is kept (pytest honours only the last one) and is the report
// the run is counted from; a report left from an earlier run is not taken for this one's.
TEST_F(ConsoleRunTest, AProjectsOwnJunitReportIsWrittenAndRead) {
  write_file(project_ / "pyproject.toml",
             "[project]\nname = \"x\"\n\n[tool.pytest.ini_options]\naddopts = \"-ra --junitxml=build/junit.xml\"\n");
  write_file(project_ / "tests/test_x.py", "def test_ok():\n    pass\n\ndef test_bad():\n    assert 0, 'no'\n");
  ojson run = run_tests("backend");
  ASSERT_TRUE(run.is_object());
  ASSERT_TRUE(fs::exists(project_ / "build/junit.xml")) << run["output"].get<std::string>();
  EXPECT_NE(qvtest::read_file(project_ / "build/junit.xml").find("test_bad"), std::string::npos);
  ASSERT_EQ(run["tests"].size(), 2u);
  EXPECT_EQ(run["tests"][0]["name"], "tests/test_x.py::test_ok");
  EXPECT_EQ(run["tests"][1]["name"], "tests/test_x.py::test_bad");
  EXPECT_TRUE(run["tests"][1].contains("duration"));  // read from the report
  EXPECT_NE(run["tests"][1]["error"].get<std::string>().find("AssertionError: no"), std::string::npos);

  // A run that writes no report (pytest is told to run no plug-in for it) leaves the old
  // file, which names a test that is gone: the console counts.
  write_file(project_ / "tests/test_x.py", "def test_new():\n    pass\n");
  write_file(project_ / "pyproject.toml",
             "[tool.pytest.ini_options]\naddopts = [\"--junitxml=build/junit.xml\", \"-p\", \"no:junitxml\"]\n");
  ojson second = run_tests("backend");
  ASSERT_TRUE(second.is_object());
  ASSERT_EQ(second["tests"].size(), 1u);
  EXPECT_EQ(second["tests"][0]["name"], "tests/test_x.py::test_new");
}

// Playwright's console names a file from the working folder, its JSON report from the root
// folder of the config: a run counted from the console names its tests as the report does.
TEST_F(ConsoleRunTest, PlaywrightsConsoleNamesAreTheJsonReportsNames) {
  issues_test::write_script(bin_ / "npm", "cat \"$CONSOLE_FIXTURE\"; exit 1\n");
  qvtest::EnvGuard fixture("CONSOLE_FIXTURE", (qvtest::fixtures_dir() / "test_tools/playwright_list_console.txt").string());
  write_file(project_ / "frontend/package.json", R"({"scripts": {"test:e2e": "playwright test"}})");
  write_file(project_ / "frontend/playwright.config.js", R"JS(// @ts-check
const { defineConfig } = require('@playwright/test');
module.exports = defineConfig({
  projects: [{ name: 'smoke', testDir: './smoke' }],
  testDir: './e2e',
  reporter: 'list',
});
)JS");
  ojson run = run_tests("e2e");
  ASSERT_TRUE(run.is_object());
  EXPECT_EQ(run["summary"]["total"], 4);
  ASSERT_EQ(run["tests"].size(), 1u);
  EXPECT_EQ(run["tests"][0]["name"], "home.spec.js > home > shows the menu");
  EXPECT_EQ(run["tests"][0]["file"], "home.spec.js");
  // Three tests counted but not listed: the report says so.
  EXPECT_EQ(run["tests_omitted"], 3);
  EXPECT_NE(report_of(run).find("| 📋 未列出 | 3 |"), std::string::npos);
}

}  // namespace
}  // namespace quorvanel
