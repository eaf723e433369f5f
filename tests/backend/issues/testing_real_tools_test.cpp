// Runs of small projects with the real JavaScript tools (node --test, vitest, jest and
// Playwright from tests/fixtures/js_tools, which scripts/setup installs) and the real pytest,
// started as a user starts them (the testing socket, then the rerun route): the project's own
// reporters and report files stay as they are, a rerun names its files as the tool reads them
// and runs exactly what it asked for, a collection error's rerun runs its file, and a test that
// passed on a retry counts as passed.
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

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;
using qvtest::write_file;

fs::path real_js_tools() { return qvtest::fixtures_dir() / "js_tools/node_modules"; }

class RealToolRunTest : public ::testing::Test {
 protected:
  RealToolRunTest()
      : path_guard_("PATH", "/usr/bin:/bin"), node_options_guard_("NODE_OPTIONS", std::nullopt),
        colour_guard_("PY_COLORS", std::nullopt), addopts_guard_("PYTEST_ADDOPTS", std::nullopt) {
    reset_enriched_env_cache_for_tests();
    project_data::save_projects(ojson{{"p1", {{"name", "P"}, {"path", project_.path().string()}}}});
  }
  ~RealToolRunTest() override {
    server_.reset();
    reset_enriched_env_cache_for_tests();
  }

  // The project's frontend with the real tools in its node_modules: links to each package, so
  // that what the tools keep there (vite's caches) stays in the project.
  void frontend(const std::string& package_json) {
    ASSERT_TRUE(fs::is_directory(real_js_tools() / ".bin"))
        << "the real JavaScript test tools are not installed: run scripts/setup";
    write_file(project_ / "frontend/package.json", package_json);
    const fs::path modules = project_ / "frontend/node_modules";
    fs::create_directories(modules);
    for (const auto& entry : fs::directory_iterator(real_js_tools())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".vite", 0) == 0 || name == ".cache") continue;
      fs::create_symlink(entry.path(), modules / name);
    }
  }
  int port() {
    if (!server_) server_ = std::make_unique<qvtest::ShippedServer>();
    return server_->port();
  }
  ojson run_tests(const std::string& target) { return issues_test::testing_socket_run(port(), "p1", target, 240s); }
  ojson rerun_failed(const std::string& run_id) {
    auto r = qvtest::http_request(port(), "POST", "/api/testing/p1/rerun-failed?test_run_id=" + run_id, {}, "");
    EXPECT_EQ(r.status, 200) << r.body;
    ojson body = ojson::parse(r.body, nullptr, false);
    EXPECT_EQ(body["success"], true) << r.body;
    return body["test_run"];
  }
  std::string report_of(const ojson& run) {
    return qvtest::read_file(project_ / (".kelvory/testing/reports/" + run["id"].get<std::string>() + ".md"));
  }
  static ojson counts(int64_t total, int64_t passed, int64_t failed, int64_t skipped) {
    return {{"total", total}, {"passed", passed}, {"failed", failed}, {"skipped", skipped}};
  }
  static ojson counts_of(const ojson& run) {
    const ojson& s = run["summary"];
    return counts(s["total"], s["passed"], s["failed"], s["skipped"]);
  }
  using Entries = std::vector<std::pair<std::string, std::string>>;
  static Entries entries_of(const ojson& run) {
    Entries out;
    for (const auto& t : run["tests"]) out.emplace_back(t["name"], t["status"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  qvtest::TempDir project_;
  qvtest::EnvGuard path_guard_, node_options_guard_, colour_guard_, addopts_guard_;
  std::unique_ptr<qvtest::ShippedServer> server_;
};

constexpr const char* kNodeSuite = R"JS(const { test } = require('node:test');
const assert = require('node:assert');
test('adds', () => { assert.strictEqual(1 + 1, 2); });
test('divides', () => { assert.strictEqual(1 / 0, 0); });
test.skip('later', () => {});
)JS";

// A reporter the project names itself, in its script or in the user's NODE_OPTIONS, runs beside
// ours: node counts the run as it always does, and the run's report lists every test.
TEST_F(RealToolRunTest, NodeRunsWithTheProjectsOwnReporter) {
  struct Case {
    const char* script;
    std::optional<std::string> node_options;
    const char* printed;  // what the project's reporter prints
  };
  for (const Case& c : {Case{"node --test --test-reporter=spec test/", std::nullopt, "✖ divides"},
                        Case{"node --test test/", "--test-reporter=dot", "X"}}) {
    SCOPED_TRACE(c.script);
    server_.reset();
    fs::remove_all(project_ / "frontend");
    qvtest::EnvGuard user_options("NODE_OPTIONS", c.node_options);
    ASSERT_NO_FATAL_FAILURE(frontend(ojson{{"scripts", {{"test", c.script}}}}.dump()));
    write_file(project_ / "frontend/test/math.test.js", kNodeSuite);
    ojson run = run_tests("frontend");
    ASSERT_TRUE(run.is_object());
    const std::string output = run["output"];
    EXPECT_EQ(output.find("must match the number of specified"), std::string::npos) << output;
    EXPECT_NE(output.find(c.printed), std::string::npos) << output;
    EXPECT_EQ(counts_of(run), counts(3, 1, 1, 1)) << output;
    EXPECT_EQ(entries_of(run), (Entries{{"adds", "passed"}, {"divides", "failed"}, {"later", "skipped"}}));
    EXPECT_EQ(run["exit_code"], 1);
    // The rerun (the whole suite, for node) is set up as the run was.
    ojson rerun = rerun_failed(run["id"]);
    EXPECT_EQ(counts_of(rerun), counts(3, 1, 1, 1)) << rerun["output"];
    EXPECT_EQ(rerun["tests"].size(), 3u);
  }
}

// node counts a todo test as a todo even when it fails, and a describe() block as a suite, never
// as a test: a skipped or empty one is written into node's JUnit report like a test. The run is
// recorded as node's own summary says, and one that passed is no failure.
TEST_F(RealToolRunTest, NodeTodoTestsAndSkippedSuitesAreCountedAsNodeCountsThem) {
  struct Case {
    const char* name;
    const char* suite;
    ojson counts;
    Entries entries;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"a failing todo and a skipped describe", R"JS(const { test, describe } = require('node:test');
const assert = require('node:assert');
test('passes', () => {});
test('todo fails', { todo: 'later' }, () => { assert.strictEqual(1, 2); });
describe.skip('skipped block', () => { test('inner', () => {}); });
)JS",
       counts(2, 1, 0, 1), Entries{{"passes", "passed"}, {"todo fails", "skipped"}}, 0},
      {"nested skips and todos", R"JS(const { test, describe } = require('node:test');
const assert = require('node:assert');
test('passes', () => {});
test('todo fails', { todo: 'later' }, () => { assert.strictEqual(1, 2); });
describe.skip('skipped block', () => { test('inner', () => {}); });
describe('outer', () => {
  test('adds', () => {});
  test.skip('skips', () => {});
  test.todo('todo passes', () => {});
  test('divides', () => { assert.strictEqual(1 / 0, 0); });
  describe('empty', () => {});
  describe('inner', () => {
    test('inner passes', () => {});
    test('inner fails', () => { throw new Error('no'); });
    describe.skip('inner skipped', () => { test('never', () => {}); });
  });
});
)JS",
       counts(8, 3, 2, 3),
       Entries{{"outer adds", "passed"}, {"outer divides", "failed"}, {"outer inner inner fails", "failed"},
               {"outer inner inner passes", "passed"}, {"outer skips", "skipped"}, {"outer todo passes", "skipped"},
               {"passes", "passed"}, {"todo fails", "skipped"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    fs::remove_all(project_ / "frontend");
    ASSERT_NO_FATAL_FAILURE(frontend(R"({"scripts": {"test": "node --test test/"}})"));
    write_file(project_ / "frontend/test/suite.test.js", c.suite);
    ojson run = run_tests("frontend");
    ASSERT_TRUE(run.is_object());
    EXPECT_EQ(counts_of(run), c.counts) << run["output"];
    EXPECT_EQ(entries_of(run), c.entries);
    EXPECT_EQ(run["exit_code"], c.exit_code);
    const std::string report = report_of(run);
    EXPECT_EQ(report.find("个用例失败") == std::string::npos, c.exit_code == 0) << report;
    EXPECT_NE(report.find("| ❌ 失败 | " + std::to_string(c.counts["failed"].get<int64_t>()) + " |"), std::string::npos)
        << report;
  }
}

constexpr const char* kVitestSuite = R"JS(import { describe, test, expect } from 'vitest';
describe('math', () => {
  test('adds', () => { expect(1 + 1).toBe(2); });
  test('divides', () => { expect(1 / 0).toBe(0); });
  test.skip('later', () => {});
});
)JS";

// A vitest project that writes its own report, named on its command line or in its config
// (one outputFile for every reporter, or one for its JSON reporter): vitest runs, the run is
// counted as vitest counts it, and the project's file holds what the project's reporter writes
// there, never a report of ours (its own JSON report is read as the run's); a file no reporter
// of the project writes stays byte for byte as it was.
TEST_F(RealToolRunTest, VitestLeavesTheProjectsOwnReportFile) {
  constexpr const char* kOld = "<?xml version=\"1.0\"?>\n<testsuites name=\"kept\"/>\n";
  struct Case {
    const char* name;
    std::string script, config, file;
    const char* starts;  // what the project's reporter writes there; "": nothing
  };
  const std::vector<Case> cases = {
      {"its command line", "vitest run --reporter=junit --outputFile=reports/junit.xml", "", "reports/junit.xml", "<?xml"},
      {"its config", "vitest",
       "export default { test: { reporters: ['default', 'junit'], outputFile: 'reports/junit.xml' } };\n",
       "reports/junit.xml", "<?xml"},
      {"its config, junit alone", "vitest",
       "export default { test: { reporters: ['junit'], outputFile: 'reports/junit.xml' } };\n", "reports/junit.xml",
       "<?xml"},
      {"its config, no reporter writing there", "vitest", "export default { test: { outputFile: 'reports/junit.xml' } };\n",
       "reports/junit.xml", ""},
      {"its config's JSON report", "vitest",
       "export default { test: { reporters: ['default', 'json'], outputFile: { json: 'reports/run.json' } } };\n",
       "reports/run.json", "{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project_ / "frontend");
    ASSERT_NO_FATAL_FAILURE(frontend(ojson{{"type", "module"}, {"scripts", {{"test", c.script}}}}.dump()));
    write_file(project_ / "frontend/src/math.test.js", kVitestSuite);
    if (!c.config.empty()) write_file(project_ / "frontend/vitest.config.js", c.config);
    write_file(project_ / "frontend" / c.file, kOld);
    ojson run = run_tests("frontend");
    ASSERT_TRUE(run.is_object());
    const std::string output = run["output"];
    EXPECT_EQ(output.find("Cannot create property"), std::string::npos) << output;
    EXPECT_EQ(counts_of(run), counts(3, 1, 1, 1)) << output;
    bool named = false;
    for (const auto& t : run["tests"])
      named = named || (t["name"] == "math divides" && t["status"] == "failed" && t["file"] == "src/math.test.js");
    EXPECT_TRUE(named) << run["tests"].dump();
    auto check_file = [&] {
      const std::string file = qvtest::read_file(project_ / "frontend" / c.file);
      if (*c.starts) {
        EXPECT_EQ(file.rfind(c.starts, 0), 0u) << file;
        EXPECT_NE(file.find("divides"), std::string::npos) << file;
      } else {
        EXPECT_EQ(file, kOld);
      }
    };
    check_file();
    // The rerun of the failure, set up as the run was: the picked test alone.
    write_file(project_ / "frontend" / c.file, kOld);
    ojson rerun = rerun_failed(run["id"]);
    EXPECT_EQ(counts_of(rerun), counts(1, 0, 1, 0)) << rerun["output"];
    check_file();
  }
  // Read from the project's own JSON report, the last run lists every test.
  EXPECT_EQ(run_tests("frontend")["tests"].size(), 3u);
}

// vitest's and jest's JSON reports name no project: a set-up of several projects names each
// entry "<project> > <full name>" all the same, and reruns each failure in its own project,
// counting only what it picked (a test of the same name that passed in another project runs
// along but is not counted). A jest project without displayName cannot be picked: its failures
// run again in every project, with the message that says so.
TEST_F(RealToolRunTest, AProjectsSetUpRerunsEachFailureInItsOwnProject) {
  auto math = [](bool b_adds) {
    return std::string("test('math adds', () => { expect(1 + 1).toBe(") + (b_adds ? "2" : "3") + "); });\n";
  };
  constexpr const char* kShared = "test('shared checks', () => { expect(process.env.WHICH).toBe('a'); });\n";
  constexpr const char* kPkgA = "test('math adds', () => { expect(1 + 1).toBe(2); });\n"
                                "test('math a only fails', () => { expect(1).toBe(2); });\n";
  struct Case {
    const char* name;
    std::string package_json, config, imports, message;
    Entries entries;
  };
  const Entries named = {{"pkg-a > math a only fails", "failed"}, {"pkg-a > math adds", "passed"},
                         {"pkg-a > shared checks", "passed"}, {"pkg-b > math adds", "failed"},
                         {"pkg-b > shared checks", "failed"}};
  const std::vector<Case> cases = {
      {"vitest", R"({"type": "module", "scripts": {"test": "vitest run"}})",
       "import { defineConfig } from 'vitest/config';\nexport default defineConfig({ test: { projects: [\n"
       "  { test: { name: 'pkg-a', include: ['pkg-a/**/*.test.js', 'shared/**/*.test.js'], env: { WHICH: 'a' } } },\n"
       "  { test: { name: 'pkg-b', include: ['pkg-b/**/*.test.js', 'shared/**/*.test.js'], env: { WHICH: 'b' } } },\n"
       "] } });\n",
       "import { test, expect } from 'vitest';\n", "", named},
      {"jest", ojson{{"scripts", {{"test", "jest"}}},
                     {"jest", {{"projects", ojson::array({{{"displayName", "pkg-a"},
                                                           {"testMatch", {"<rootDir>/pkg-a/**/*.test.js",
                                                                          "<rootDir>/shared/**/*.test.js"}},
                                                           {"setupFiles", {"<rootDir>/env-a.js"}}},
                                                          {{"displayName", "pkg-b"},
                                                           {"testMatch", {"<rootDir>/pkg-b/**/*.test.js",
                                                                          "<rootDir>/shared/**/*.test.js"}},
                                                           {"setupFiles", {"<rootDir>/env-b.js"}}}})}}}}
                   .dump(),
       "", "", "", named},
      {"jest without displayName", ojson{{"scripts", {{"test", "jest"}}},
                     {"jest", {{"projects", ojson::array({{{"testMatch", {"<rootDir>/pkg-a/**/*.test.js",
                                                                          "<rootDir>/shared/**/*.test.js"}},
                                                           {"setupFiles", {"<rootDir>/env-a.js"}}},
                                                          {{"testMatch", {"<rootDir>/pkg-b/**/*.test.js",
                                                                          "<rootDir>/shared/**/*.test.js"}},
                                                           {"setupFiles", {"<rootDir>/env-b.js"}}}})}}}}
                   .dump(),
       "", "", "同名测试未标明所属项目，已在每个项目中重新运行该文件",
       Entries{{"math a only fails", "failed"}, {"math adds", "failed"}, {"math adds", "passed"},
               {"shared checks", "failed"}, {"shared checks", "passed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    fs::remove_all(project_ / "frontend");
    ASSERT_NO_FATAL_FAILURE(frontend(c.package_json));
    if (!c.config.empty()) write_file(project_ / "frontend/vitest.config.js", c.config);
    write_file(project_ / "frontend/env-a.js", "process.env.WHICH = 'a';\n");
    write_file(project_ / "frontend/env-b.js", "process.env.WHICH = 'b';\n");
    write_file(project_ / "frontend/pkg-a/math.test.js", c.imports + kPkgA);
    write_file(project_ / "frontend/pkg-b/math.test.js", c.imports + math(false));
    write_file(project_ / "frontend/shared/checks.test.js", c.imports + kShared);
    ojson run = run_tests("frontend");
    ASSERT_TRUE(run.is_object());
    EXPECT_EQ(counts_of(run), counts(5, 2, 3, 0)) << run["output"];
    EXPECT_EQ(entries_of(run), c.entries);

    write_file(project_ / "frontend/pkg-b/math.test.js", c.imports + math(true));
    auto r = qvtest::http_request(port(), "POST", "/api/testing/p1/rerun-failed?test_run_id=" + run["id"].get<std::string>(),
                                  {}, "");
    ASSERT_EQ(r.status, 200) << r.body;
    ojson answer = ojson::parse(r.body, nullptr, false);
    const ojson& rerun = answer["test_run"];
    EXPECT_EQ(answer.value("message", ""), c.message);
    if (c.message.empty()) {
      EXPECT_EQ(counts_of(rerun), counts(3, 1, 2, 0)) << rerun["output"];
      EXPECT_EQ(entries_of(rerun), (Entries{{"pkg-a > math a only fails", "failed"}, {"pkg-b > math adds", "passed"},
                                            {"pkg-b > shared checks", "failed"}}));
    } else {
      // Every project runs the picked names of the picked files, and each run is counted.
      EXPECT_EQ(counts_of(rerun), counts(5, 3, 2, 0)) << rerun["output"];
    }
  }
}

// jest reads its positional arguments as regular expressions: a failure in a file named as web
// frameworks name a route's parameter is run again by that file, and the rerun counts what it
// picked (jest matches the name pattern without case: "Item loads" runs too, uncounted). A
// picked failure that no longer runs stays failed.
TEST_F(RealToolRunTest, AJestRerunRunsAFileOfRegexCharactersAndCountsWhatItPicked) {
  ASSERT_NO_FATAL_FAILURE(frontend(R"({"scripts": {"test": "jest"}})"));
  auto item_spec = [](const std::string& title, const std::string& body) {
    return "describe('Item', () => {\n  test('" + title + "', () => { " + body +
           " });\n  test('loads', () => {});\n});\n";
  };
  write_file(project_ / "frontend/spec/items/[id].spec.js", item_spec("Loads", "expect(1).toBe(2);"));
  write_file(project_ / "frontend/spec/(group)/list.spec.js", "test('lists', () => { expect([]).toEqual([1]); });\n");
  write_file(project_ / "frontend/spec/other.spec.js", "test('other', () => {});\n");
  ojson run = run_tests("frontend");
  ASSERT_TRUE(run.is_object());
  EXPECT_EQ(counts_of(run), counts(4, 2, 2, 0)) << run["output"];

  write_file(project_ / "frontend/spec/items/[id].spec.js", item_spec("Loads", "expect(2).toBe(2);"));
  ojson rerun = rerun_failed(run["id"]);
  EXPECT_EQ(counts_of(rerun), counts(2, 1, 1, 0)) << rerun["output"];
  EXPECT_EQ(entries_of(rerun), (Entries{{"Item Loads", "passed"}, {"lists", "failed"}}));

  // The test is renamed: what was asked for did not run.
  write_file(project_ / "frontend/spec/items/[id].spec.js", item_spec("Shows", "expect(2).toBe(2);"));
  write_file(project_ / "frontend/spec/(group)/list.spec.js", "test('lists', () => { expect([]).toEqual([]); });\n");
  ojson gone = rerun_failed(run["id"]);
  EXPECT_EQ(counts_of(gone), counts(2, 1, 1, 0)) << gone["output"];
  EXPECT_EQ(entries_of(gone), (Entries{{"Item Loads", "failed"}, {"lists", "passed"}}));
  for (const auto& t : gone["tests"])
    if (t["status"] == "failed") {
      EXPECT_EQ(t["error"], "未运行");
      EXPECT_EQ(t["file"], "spec/items/[id].spec.js");
    }
  EXPECT_NE(report_of(gone).find("Item Loads"), std::string::npos);
}

// A script that wraps jest takes none of the rerun's arguments: the whole suite runs, counted
// from the console as jest counts it, skipped tests included.
TEST_F(RealToolRunTest, AWrappedJestRerunKeepsTheSkippedTestsJestCounts) {
  ASSERT_NO_FATAL_FAILURE(frontend(R"({"scripts": {"test": "sh -c 'jest --ci'"}})"));
  write_file(project_ / "frontend/spec/a.spec.js",
             "test('fails', () => { expect(1).toBe(2); });\ntest('passes', () => {});\n"
             "test.skip('later', () => {});\ntest.skip('much later', () => {});\n");
  ojson run = run_tests("frontend");
  ASSERT_TRUE(run.is_object());
  EXPECT_EQ(counts_of(run), counts(4, 1, 1, 2)) << run["output"];
  ojson rerun = rerun_failed(run["id"]);
  EXPECT_EQ(counts_of(rerun), counts(4, 1, 1, 2)) << rerun["output"];
}

// jest writes its JSON report to the last --outputFile: a project's own is written as it asks,
// and read as the run's report.
TEST_F(RealToolRunTest, AJestProjectsOwnJsonReportIsWrittenAndRead) {
  ASSERT_NO_FATAL_FAILURE(frontend(R"({"scripts": {"test": "jest --json --outputFile=reports/jest.json"}})"));
  fs::create_directories(project_ / "frontend/reports");  // jest makes no folder for it
  write_file(project_ / "frontend/spec/a.spec.js",
             "test('fails', () => { expect(1).toBe(2); });\ntest('passes', () => {});\ntest.skip('later', () => {});\n");
  ojson run = run_tests("frontend");
  ASSERT_TRUE(run.is_object());
  EXPECT_EQ(counts_of(run), counts(3, 1, 1, 1)) << run["output"];
  EXPECT_EQ(entries_of(run), (Entries{{"fails", "failed"}, {"later", "skipped"}, {"passes", "passed"}}));
  ojson own = ojson::parse(qvtest::read_file(project_ / "frontend/reports/jest.json"), nullptr, false);
  EXPECT_EQ(own.value("numTotalTests", 0), 3) << own.dump();
}

// A module that cannot be imported is a collection error, named by its file; once the import is
// fixed its rerun runs that file's tests. A run recorded with the error under the module's
// dotted path is run again by its file too.
TEST_F(RealToolRunTest, AFixedCollectionErrorsRerunRunsItsFile) {
  write_file(project_ / "pytest.ini", "[pytest]\n");
  write_file(project_ / "tests/test_broken.py", "import not_there_at_all\n\ndef test_a():\n    pass\n\ndef test_b():\n    pass\n");
  write_file(project_ / "tests/test_ok.py", "def test_ok():\n    pass\n");
  ojson run = run_tests("backend");
  ASSERT_TRUE(run.is_object());
  ASSERT_EQ(run["summary"]["failed"], 1) << run["output"];
  std::vector<std::string> failed;
  for (const auto& t : run["tests"])
    if (t["status"] == "failed") failed.push_back(t["name"]);
  EXPECT_EQ(failed, std::vector<std::string>{"tests/test_broken.py"});

  write_file(project_ / "tests/test_broken.py", "def test_a():\n    pass\n\ndef test_b():\n    pass\n");
  ojson rerun = rerun_failed(run["id"]);
  EXPECT_EQ(counts_of(rerun), counts(2, 2, 0, 0)) << rerun["output"];
  EXPECT_EQ(entries_of(rerun), (Entries{{"tests/test_broken.py::test_a", "passed"}, {"tests/test_broken.py::test_b", "passed"}}));
  EXPECT_EQ(rerun["exit_code"], 0);

  ojson old = run;
  old["id"] = "run_dotted";
  old["tests"] = ojson::array({{{"name", "tests/test_broken.py::tests.test_broken"}, {"status", "failed"},
                                {"file", "tests/test_broken.py"}, {"error", "collection failure"}}});
  _save_test_run(project_.path(), old);
  EXPECT_EQ(counts_of(rerun_failed("run_dotted")), counts(2, 2, 0, 0));
}

// pytest refuses a whole run when one node id names no test: after a failing test was renamed
// (or its file removed) the rerun runs the other failures and records the missing ones as not
// run. The project's own verbosity does not change how the picked tests are looked up.
TEST_F(RealToolRunTest, APytestRerunRunsWhatStillExistsAndMarksTheRestNotRun) {
  write_file(project_ / "pytest.ini", "[pytest]\naddopts = -rA -v\n");
  write_file(project_ / "tests/test_a.py",
             "def test_one():\n    assert 1 == 2\n\ndef test_two():\n    assert 1 == 2\n\ndef test_ok():\n    pass\n");
  write_file(project_ / "tests/test_gone.py", "def test_x():\n    assert 0\n");
  ojson run = run_tests("backend");
  ASSERT_TRUE(run.is_object());
  EXPECT_EQ(counts_of(run), counts(4, 1, 3, 0)) << run["output"];

  write_file(project_ / "tests/test_a.py",
             "def test_uno():\n    pass\n\ndef test_two():\n    pass\n\ndef test_ok():\n    pass\n");
  fs::remove(project_ / "tests/test_gone.py");
  ojson rerun = rerun_failed(run["id"]);
  EXPECT_EQ(counts_of(rerun), counts(3, 1, 2, 0)) << rerun["output"];
  EXPECT_EQ(entries_of(rerun), (Entries{{"tests/test_a.py::test_one", "failed"},
                                        {"tests/test_a.py::test_two", "passed"},
                                        {"tests/test_gone.py::test_x", "failed"}}));
  for (const auto& t : rerun["tests"]) {
    if (t["status"] == "failed") {
      EXPECT_EQ(t["error"], "未运行") << t.dump();
    }
  }
  EXPECT_EQ(rerun["output"].get<std::string>().find("not found"), std::string::npos) << rerun["output"];
  // What did not run stays a failure to run again; once nothing of it is left, nothing runs.
  ojson again = rerun_failed(rerun["id"]);
  EXPECT_EQ(counts_of(again), counts(2, 0, 2, 0)) << again["output"];
  EXPECT_NE(report_of(again).find("tests/test_a.py::test_one"), std::string::npos);
}

// pytest's JUnit writer turns a character outside the Basic Multilingual Plane into "#x1F600":
// the run names the test as pytest printed it, and reruns it by that name, also from a run
// stored with the escaped name. An id that holds "#x1F600" itself is run by it.
TEST_F(RealToolRunTest, AnEmojiPytestIdIsRecordedAndRerunByItsOwnName) {
  write_file(project_ / "pytest.ini", "[pytest]\ndisable_test_id_escaping_and_forfeit_all_rights_to_community_support = true\n");
  write_file(project_ / "tests/test_e.py", "import pytest\n\n@pytest.mark.parametrize('x', [1, 2], ids=['😀', '#x1F601'])\n"
                                           "def test_p(x):\n    assert x == 0\n");
  ojson run = run_tests("backend");
  ASSERT_TRUE(run.is_object());
  EXPECT_EQ(counts_of(run), counts(2, 0, 2, 0)) << run["output"];
  EXPECT_EQ(entries_of(run),
            (Entries{{"tests/test_e.py::test_p[#x1F601]", "failed"}, {"tests/test_e.py::test_p[😀]", "failed"}}));

  write_file(project_ / "tests/test_e.py", "import pytest\n\n@pytest.mark.parametrize('x', [1, 2], ids=['😀', '#x1F601'])\n"
                                           "def test_p(x):\n    assert x > 0\n");
  ojson rerun = rerun_failed(run["id"]);
  EXPECT_EQ(counts_of(rerun), counts(2, 2, 0, 0)) << rerun["output"];
  EXPECT_EQ(entries_of(rerun),
            (Entries{{"tests/test_e.py::test_p[#x1F601]", "passed"}, {"tests/test_e.py::test_p[😀]", "passed"}}));

  ojson old = run;
  old["id"] = "run_escaped";
  old["tests"] = ojson::array({{{"name", "tests/test_e.py::test_p[#x1F600]"}, {"status", "failed"},
                                {"file", "tests/test_e.py"}, {"error", "assert 1 == 0"}}});
  old["summary"]["failed"] = 1;
  _save_test_run(project_.path(), old);
  ojson from_old = rerun_failed("run_escaped");
  EXPECT_EQ(counts_of(from_old), counts(1, 1, 0, 0)) << from_old["output"];
  EXPECT_EQ(entries_of(from_old), (Entries{{"tests/test_e.py::test_p[😀]", "passed"}}));
}

// A coverage run whose tools write nothing (Debian's pytest without pytest-cov, a front end
// without a coverage script) measures nothing: the project's earlier reports stay byte for
// byte and are not read as this run's.
TEST_F(RealToolRunTest, ACoverageRunThatWritesNothingLeavesTheUsersReports) {
  const std::string backend_report =
      R"({"meta": {"version": "7.2.7"}, "files": {"app.py": {"summary": {"percent_covered": 88.0}}}, )"
      R"("totals": {"covered_lines": 22, "num_statements": 25, "percent_covered": 88.0, "missing_lines": 3}})";
  const std::string frontend_report = R"({"total": {"lines": {"total": 4, "covered": 3, "pct": 75}}})";
  write_file(project_ / "pytest.ini", "[pytest]\n");
  write_file(project_ / "tests/test_a.py", "def test_a():\n    pass\n");
  write_file(project_ / "coverage.json", backend_report);
  ASSERT_NO_FATAL_FAILURE(frontend(R"({"scripts": {"test": "vitest"}})"));
  write_file(project_ / "frontend/coverage/coverage-summary.json", frontend_report);
  for (const char* target : {"backend", "frontend", "all"}) {
    SCOPED_TRACE(target);
    auto r = qvtest::http_request(port(), "GET", std::string("/api/testing/p1/coverage?target=") + target, {}, "");
    ASSERT_EQ(r.status, 200) << r.body;
    ojson body = ojson::parse(r.body, nullptr, false);
    EXPECT_EQ(body["success"], false) << r.body;
    EXPECT_EQ(body["message"], "无法获取覆盖率数据，请确保已安装 pytest-cov 或配置了覆盖率工具");
    EXPECT_EQ(qvtest::read_file(project_ / "coverage.json"), backend_report);
    EXPECT_EQ(qvtest::read_file(project_ / "frontend/coverage/coverage-summary.json"), frontend_report);
  }
}

// Playwright runs each spec once per project and retries a failure: a test that passed on its
// retry is counted and listed as passed (as Playwright's exit status counts it), and each
// project's run of a test is an entry of its own, under the project's name. No browser is
// started: the tests take no page.
TEST_F(RealToolRunTest, PlaywrightCountsAFlakyTestAsPassedInEachProject) {
  ASSERT_NO_FATAL_FAILURE(frontend(R"({"scripts": {"test:e2e": "playwright test"}})"));
  write_file(project_ / "frontend/playwright.config.js", R"JS(const { defineConfig } = require('@playwright/test');
module.exports = defineConfig({
  testDir: './e2e',
  retries: 1,
  workers: 1,
  projects: [{ name: 'first' }, { name: 'second' }],
});
)JS");
  write_file(project_ / "frontend/e2e/home.spec.js", R"JS(const { test, expect } = require('@playwright/test');
test.describe('home', () => {
  test('steady', async () => { expect(1).toBe(1); });
  test('flaky', async ({}, testInfo) => { expect(testInfo.retry).toBe(1); });
});
)JS");
  ojson run = run_tests("e2e");
  ASSERT_TRUE(run.is_object());
  EXPECT_EQ(counts_of(run), counts(4, 4, 0, 0)) << run["output"];
  EXPECT_EQ(entries_of(run), (Entries{{"first > home.spec.js > home > flaky", "passed"},
                                      {"first > home.spec.js > home > steady", "passed"},
                                      {"second > home.spec.js > home > flaky", "passed"},
                                      {"second > home.spec.js > home > steady", "passed"}}));
  EXPECT_EQ(run["exit_code"], 0);
  EXPECT_EQ(report_of(run).find("个用例失败"), std::string::npos) << report_of(run);
}

}  // namespace
}  // namespace quorvanel
