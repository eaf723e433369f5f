// The testing and group routes over a real server: case and plan CRUD, groups (create, move,
// merge, reorder, delete, deduplicate), rerunning failed tests with a fake pytest (node ids
// after "--", the "testing" slot seen by /status and ended by /stop), fix tasks, coverage
// with a fake tool (a stale summary ignored), reports (traversal and links refused), changed
// modules, and auto-grouping with the fake agent (a cut-off answer included, no tools).
#include "backend/issues/testing_routes.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "backend/foundation/stores/project_data.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/http/app.h"
#include "backend/issues/test_case_store.h"
#include "backend/issues/test_reporter.h"
#include "backend/utils/subprocess_utils.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/issues/issues_test_util.h"
#include "tests/support/app_server.h"
#include "tests/support/build_paths.h"
#include "tests/support/shipped_app.h"
#include "tests/support/http_client.h"
#include "tests/support/project_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// `python3`: records its arguments one per line; the mode file `.mode` of its folder says what
// it prints (or that it hangs, its pid in `.pid`). Asked to list the tests (--collect-only) it
// writes no list, as a pytest that did not load the listing's plugin: the rerun runs the picked
// ids as they are.
const char* const kArgsRecordingPython = R"SH(printf '%s\n' "$@" > .python-args
case " $* " in *" --collect-only "*) [ "$(cat .mode 2>/dev/null)" = hang ] && { echo $$ > .pid; sleep 300; }
  exit 0 ;; esac
case "$(cat .mode 2>/dev/null)" in
  hang) echo $$ > .pid; sleep 300 ;;
  cov) for a in "$@"; do case "$a" in --cov-report=json:*) out="${a#--cov-report=json:}" ;; esac; done
       [ -f .cov ] && cp .cov "$out" ;;
  *) echo "tests/test_a.py::test_one PASSED"; echo "tests/test_a.py::test two [x] FAILED"
     echo "=== 1 passed, 1 failed in 0.20s ==="; exit 1 ;;
esac
)SH";

class TestingRoutesTest : public ::testing::Test {
 protected:
  TestingRoutesTest()
      : path_guard_("PATH", bin_.dir().string() + ":/usr/bin:/bin"), root_guard_("KELVORY_ROOT", install_.dir().string()) {
    reset_enriched_env_cache_for_tests();
    issues_test::write_script(bin_.dir() / "python3", kArgsRecordingPython);
    p_.write("pyproject.toml", "");
    project_data::save_projects(ojson{{"p1", {{"name", "P"}, {"path", p_.dir().string()}}}});
    server_ = std::make_unique<qvtest::ShippedServer>();
  }
  ~TestingRoutesTest() override {
    server_.reset();
    reset_enriched_env_cache_for_tests();
  }

  struct Answer {
    int status;
    ojson body;
  };
  Answer call(const std::string& method, const std::string& path, const ojson& body = nullptr) {
    auto r = qvtest::http_request(server_->port(), method, "/api/testing/p1" + path,
                                  {{"Content-Type", "application/json"}}, body.is_null() ? "" : body.dump());
    ojson parsed = r.body.empty() ? ojson(nullptr) : ojson::parse(r.body, nullptr, false);
    return {r.status, parsed};
  }
  ojson ok(const std::string& method, const std::string& path, const ojson& body = nullptr) {
    Answer a = call(method, path, body);
    EXPECT_EQ(a.status, 200) << method << " " << path << ": " << a.body.dump();
    return a.body;
  }
  ojson stored_run(const std::string& id, const std::string& framework, const ojson& tests) {
    int64_t failed = 0;
    for (const auto& t : tests) failed += t.value("status", "") == "failed";
    ojson run = {{"id", id}, {"timestamp", "2026-01-01T10:00:00"}, {"framework", framework}, {"target", "backend"},
                 {"summary", {{"total", tests.size()}, {"passed", static_cast<int64_t>(tests.size()) - failed},
                              {"failed", failed}, {"skipped", 0}, {"duration", 0.1}}},
                 {"tests", tests}, {"output", ""}};
    _save_test_run(p_.dir(), run);
    return run;
  }
  TestCaseManager store() { return TestCaseManager(p_.dir()); }
  // A run of the testing socket, to its stored record.
  ojson socket_run(const std::string& target) {
    return issues_test::testing_socket_run(server_->port(), "p1", target, 120s);
  }
  // The real pytest (Debian's python3) from here on, on the project's `tests` folder.
  void use_real_pytest() {
    real_path_.emplace("PATH", "/usr/bin:/bin");
    reset_enriched_env_cache_for_tests();
  }
  // npm as vitest and jest run by it behave (tests/fixtures/fake_js_tools), over `.suite.json`.
  void use_fake_js_tools(const std::string& scripts, const ojson& suite) {
    fs::copy_file(qvtest::fixtures_dir() / "fake_js_tools/npm", bin_.dir() / "npm", fs::copy_options::overwrite_existing);
    p_.write("frontend/package.json", ojson{{"scripts", ojson::parse(scripts)}}.dump());
    p_.write("frontend/.suite.json", suite.dump());
  }

  qvtest::ProjectFixture bin_, p_, install_;
  qvtest::EnvGuard path_guard_, root_guard_;
  std::optional<qvtest::EnvGuard> real_path_;
  std::unique_ptr<qvtest::ShippedServer> server_;
};

// The arguments a fake tool recorded, one per line, without those that tell it where to write
// its report (their folder differs from run to run).
std::string recorded_args(const fs::path& file) {
  std::string kept;
  std::istringstream in(qvtest::read_file(file));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("--junitxml=", 0) == 0 || line == "-o" || line == "junit_family=xunit1" ||
        line.rfind("--reporter=", 0) == 0 || line.rfind("--outputFile", 0) == 0 ||
        line.rfind("--testResultsProcessor=", 0) == 0)
      continue;
    kept += line + "\n";
  }
  return kept;
}

ojson a_case(const std::string& name, const std::string& module = "auth") {
  return {{"name", name}, {"description", "d"}, {"module", module}, {"steps", {"s1"}}, {"expected_result", "ok"}};
}

TEST_F(TestingRoutesTest, CasesAndPlans) {
  ojson created = ok("POST", "/test-cases", a_case("login"))["test_case"];
  EXPECT_EQ(created["id"], "TC001");
  EXPECT_EQ(created["priority"], "medium");
  ok("POST", "/test-cases", a_case("pay", "billing"));
  EXPECT_EQ(call("POST", "/test-cases", {{"name", "x"}}).status, 422);
  EXPECT_EQ(ok("GET", "/test-cases?module=billing")["total"], 1);
  EXPECT_EQ(ok("GET", "/test-cases")["total"], 2);
  // An update changes the given fields only and never the id.
  ojson updated = ok("PUT", "/test-cases/TC001", {{"status", "passed"}, {"name", nullptr}, {"id", "TC999"}})["test_case"];
  EXPECT_EQ(updated["id"], "TC001");
  EXPECT_EQ(updated["status"], "passed");
  EXPECT_EQ(updated["name"], "login");
  EXPECT_EQ(ok("GET", "/test-cases/TC001")["test_case"]["status"], "passed");

  ojson plan = ok("POST", "/plans", {{"name", "smoke"}, {"test_case_ids", {"TC001", "TC002"}}})["plan"];
  ojson full = ok("GET", "/plans/" + plan["id"].get<std::string>())["plan"];
  ASSERT_EQ(full["test_cases"].size(), 2u);
  EXPECT_EQ(full["test_cases"][1]["name"], "pay");
  EXPECT_EQ(ok("GET", "/plans")["plans"].size(), 1u);
  ok("DELETE", "/plans/" + plan["id"].get<std::string>());
  ok("DELETE", "/test-cases/TC002");

  struct Miss {
    std::string method, path;
    int status;
    std::string detail;
  } misses[] = {
      {"GET", "/test-cases/TC404", 404, "测试用例不存在"},   {"PUT", "/test-cases/TC404", 404, "测试用例不存在"},
      {"DELETE", "/test-cases/TC002", 404, "测试用例不存在"}, {"DELETE", "/scripts/TS001", 404, "测试脚本不存在"},
      {"GET", "/plans/TP404", 404, "测试计划不存在"},        {"DELETE", "/plans/TP404", 404, "测试计划不存在"},
  };
  for (const Miss& m : misses) {
    Answer a = call(m.method, m.path, ojson::object());
    EXPECT_EQ(a.status, m.status) << m.path;
    EXPECT_EQ(a.body["detail"], m.detail) << m.path;
  }
  // Unknown and unsafe project ids.
  auto unknown = qvtest::http_get(server_->port(), "/api/testing/p2/test-cases");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(ojson::parse(unknown.body)["detail"], "项目不存在");
  EXPECT_EQ(qvtest::http_get(server_->port(), "/api/testing/../test-cases").status, 400);
  // A damaged store answers 500 and stays as it was.
  qvtest::write_file(store().cases_file().resolved(), "{broken");
  EXPECT_EQ(call("POST", "/test-cases", a_case("x")).status, 500);
  EXPECT_EQ(qvtest::read_file(store().cases_file().resolved()), "{broken");
}

TEST_F(TestingRoutesTest, Groups) {
  for (const char* name : {"a", "b", "c"}) ok("POST", "/groups", {{"name", name}});
  for (int i = 0; i < 3; ++i) ok("POST", "/test-cases", a_case("case" + std::to_string(i)));
  EXPECT_EQ(ok("POST", "/test-cases/move-to-group", {{"case_ids", {"TC001", "TC002", "TC404"}}, {"target_group_id", "GRP001"}})["moved_count"], 3);
  EXPECT_EQ(store().get_test_case("TC001").value()["group_name"], "a");
  Answer missing = call("POST", "/test-cases/move-to-group", {{"case_ids", {"TC003"}}, {"target_group_id", "GRP404"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "目标分组不存在: GRP404");
  EXPECT_EQ(ok("POST", "/test-cases/move-to-group", {{"case_ids", ojson::array()}, {"target_group_id", "GRP404"}})["moved_count"], 0);

  ok("POST", "/groups/reorder", {{"group_ids", {"GRP003", "GRP001", "GRP002", "GRP404"}}});
  std::vector<std::string> order;
  const ojson listed = ok("GET", "/groups");
  for (const auto& g : listed["groups"]) order.push_back(g["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"GRP003", "GRP001", "GRP002"}));
  // An update neither renames nor recounts.
  ok("PUT", "/groups/GRP001", {{"id", "GRP009"}, {"case_count", 50}, {"color", "#000"}});
  ojson g1 = store().get_test_group("GRP001").value();
  EXPECT_EQ(g1["color"], "#000");
  EXPECT_EQ(g1["case_count"], 2);

  // Merging or moving a group into itself is refused before anything changes.
  EXPECT_EQ(call("POST", "/groups/GRP001/merge-to/GRP001").status, 400);
  EXPECT_EQ(call("DELETE", "/groups/GRP001?move_to_group_id=GRP001").status, 400);
  EXPECT_EQ(call("POST", "/groups/GRP001/merge-to/GRP404").body["detail"], "目标分组不存在");
  EXPECT_EQ(call("POST", "/groups/GRP404/merge-to/GRP001").body["detail"], "源分组不存在");
  EXPECT_EQ(store().get_test_group("GRP001").value()["case_count"], 2);
  ok("POST", "/groups/GRP001/merge-to/GRP002");
  EXPECT_EQ(store().get_test_case("TC002").value()["group_id"], "GRP002");
  EXPECT_EQ(store().get_test_case("TC002").value()["group_name"], "b");
  ok("DELETE", "/groups/GRP002");
  EXPECT_EQ(store().get_test_case("TC002").value()["group_id"], nullptr);
  EXPECT_EQ(call("PUT", "/groups/GRP002", {{"name", "x"}}).status, 404);
  EXPECT_EQ(call("DELETE", "/groups/GRP002").status, 404);
}

TEST_F(TestingRoutesTest, DeduplicationMergesGroupsOfOneName) {
  TestCaseManager s = store();
  qvtest::write_file(s.groups_file().resolved(), ojson::parse(R"({"test_groups": [{"id": "GRP001", "name": "登录"},
    {"id": "GRP002", "name": "支付"}, {"id": "GRP003", "name": "登录"}], "version": 2})").dump());
  qvtest::write_file(s.cases_file().resolved(), ojson::parse(R"({"test_cases": [{"id": "TC001", "group_id": "GRP003", "group_name": "登录"},
    {"id": "TC002", "group_id": "GRP002", "group_name": "支付"}, {"id": "TC003", "group_id": null}]})").dump());
  ojson answer = ok("POST", "/test-groups/deduplicate");
  EXPECT_EQ(answer, ojson::parse(R"({"success": true, "message": "分组去重完成", "duplicates_found": 1, "groups_deleted": 1,
    "cases_updated": 1, "original_groups": 3, "final_groups": 2})"));
  ojson groups = ojson::parse(qvtest::read_file(s.groups_file().resolved()));
  EXPECT_EQ(groups["version"], 2);  // other keys stay
  EXPECT_EQ(groups["test_groups"].size(), 2u);
  EXPECT_EQ(s.get_test_case("TC001").value()["group_id"], "GRP001");
  // Nothing to merge: nothing written.
  const auto before = fs::last_write_time(s.groups_file().resolved());
  EXPECT_EQ(ok("POST", "/test-groups/deduplicate")["duplicates_found"], 0);
  EXPECT_EQ(fs::last_write_time(s.groups_file().resolved()), before);
  // A damaged file fails before anything is written.
  qvtest::write_file(s.cases_file().resolved(), "{");
  Answer broken = call("POST", "/test-groups/deduplicate");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body["detail"].get<std::string>().rfind("去重失败: ", 0), 0u);
  EXPECT_EQ(qvtest::read_file(s.cases_file().resolved()), "{");
}

TEST_F(TestingRoutesTest, RerunPassesNodeIdsAfterTheSeparator) {
  stored_run("run_old", "pytest", ojson::parse(R"([
    {"name": "tests/test_a.py::test two [x]", "status": "failed"},
    {"name": "-p::evil", "status": "failed"},
    {"name": "pytest exited with 1", "status": "failed"},
    {"name": "tests/test_a.py::test_one", "status": "passed"}])"));
  p_.write("tests/test_a.py", "");
  ojson run = ok("POST", "/rerun-failed?test_run_id=run_old")["test_run"];
  EXPECT_EQ(recorded_args(p_.dir() / ".python-args"), "-m\npytest\n-v\n--tb=short\n--\ntests/test_a.py::test two [x]\n");
  EXPECT_EQ(run["rerun_of"], "run_old");
  EXPECT_EQ(run["framework"], "pytest");
  EXPECT_EQ(run["summary"]["failed"], 1);
  EXPECT_EQ(_load_test_runs(p_.dir())["runs"][0]["id"], run["id"]);
  EXPECT_TRUE(fs::exists(p_.dir() / (".kelvory/testing/reports/" + run["id"].get<std::string>() + ".md")));

  EXPECT_EQ(call("POST", "/rerun-failed?test_run_id=nope").body["detail"], "测试记录不存在");
  stored_run("run_ok", "pytest", ojson::parse(R"([{"name": "a::b", "status": "passed"}])"));
  EXPECT_EQ(ok("POST", "/rerun-failed?test_run_id=run_ok")["message"], "没有失败的测试需要重新运行");
  // Another tool runs its whole suite again, as detected for the run's target.
  // npm as vitest runs it: its JSON report (from `.report.json`) where it is told.
  issues_test::write_script(bin_.dir() / "npm",
                            "printf '%s\\n' \"$PWD\" \"$@\" > ../.npm-args\n"
                            "for a in \"$@\"; do case \"$a\" in --outputFile.json=*) [ -f ../.report.json ] && "
                            "cp ../.report.json \"${a#--outputFile.json=}\" ;; esac; done\n"
                            "echo \" Tests  1 passed (1)\"\n");
  p_.write("frontend/package.json", R"({"scripts": {"test:unit": "vitest"}})");
  ojson unit = stored_run("run_vitest", "vitest", ojson::parse(R"([{"name": "x", "status": "failed"}])"));
  unit["target"] = "unit";
  _save_test_run(p_.dir(), unit);
  ojson vitest = ok("POST", "/rerun-failed?test_run_id=run_vitest")["test_run"];
  EXPECT_EQ(recorded_args(p_.dir() / ".npm-args"), (p_.dir() / "frontend").string() + "\nrun\ntest:unit\n--\n--run\n");
  EXPECT_EQ(vitest["rerun_of"], "run_vitest");
  EXPECT_EQ(vitest["target"], "unit");
  // Failed tests with their files: exactly those run again, by file and full name (a name's
  // pattern characters matched literally); the entry for the tool's exit names no test.
  ojson named = stored_run("run_named", "vitest", ojson::parse(R"J([
    {"name": "math subtracts", "status": "failed", "file": "src/math.test.js"},
    {"name": "sums (a+b)", "status": "failed", "file": "src/math.test.js"},
    {"name": "upper", "status": "failed", "file": "src/text.test.js"},
    {"name": "npm exited with 1", "status": "failed", "file": "npm"},
    {"name": "adds", "status": "passed", "file": "src/math.test.js"}])J"));
  named["target"] = "unit";
  _save_test_run(p_.dir(), named);
  // vitest reports the tests the name pattern left out as skipped: the rerun's record keeps
  // only the picked ones, and a picked one it does not name at all stays failed.
  p_.write(".report.json", ojson{{"startTime", 0}, {"testResults", {{{"name", (p_.dir() / "frontend/src/math.test.js").string()},
      {"assertionResults", {{{"fullName", "math subtracts"}, {"title", "subtracts"}, {"status", "failed"}},
                            {{"fullName", "adds"}, {"title", "adds"}, {"status", "skipped"}},
                            {{"fullName", "upper"}, {"title", "upper"}, {"status", "skipped"}}}}}}}}.dump());
  ojson picked = ok("POST", "/rerun-failed?test_run_id=run_named")["test_run"];
  fs::remove(p_.dir() / ".report.json");
  ASSERT_EQ(picked["tests"].size(), 3u);
  EXPECT_EQ(picked["tests"][0]["name"], "math subtracts");
  EXPECT_EQ(picked["tests"][1]["name"], "upper");  // picked, though the tool skipped it
  EXPECT_EQ(picked["tests"][2], (ojson{{"name", "sums (a+b)"}, {"status", "failed"}, {"file", "src/math.test.js"},
                                       {"error", "未运行"}}));
  EXPECT_EQ(picked["summary"], (ojson{{"total", 3}, {"passed", 0}, {"failed", 2}, {"skipped", 1}, {"duration", 0.0}}));
  EXPECT_EQ(recorded_args(p_.dir() / ".npm-args"),
            (p_.dir() / "frontend").string() +
                "\nrun\ntest:unit\n--\n--run\nsrc/math.test.js\nsrc/text.test.js\n-t\n^(?:math subtracts|sums \\(a\\+b\\)|upper)$\n");
  // jest gets no --run, its files as the patterns it reads them as, and a file that did not
  // load runs whole.
  p_.write("frontend/package.json", R"({"scripts": {"test": "jest"}})");
  ojson jest = stored_run("run_jest", "npm-test", ojson::parse(R"([
    {"name": "math subtracts", "status": "failed", "file": "__tests__/math.test.js"},
    {"name": "__tests__/broken.test.js", "status": "failed", "file": "__tests__/broken.test.js"}])"));
  jest["target"] = "frontend";
  _save_test_run(p_.dir(), jest);
  ok("POST", "/rerun-failed?test_run_id=run_jest");
  EXPECT_EQ(recorded_args(p_.dir() / ".npm-args"), (p_.dir() / "frontend").string() +
                                                       "\ntest\n--\n\\/__tests__\\/math\\.test\\.js$\n"
                                                       "\\/__tests__\\/broken\\.test\\.js$\n--json\n");
  p_.write("frontend/package.json", R"({"scripts": {"test:unit": "vitest"}})");
  fs::remove(p_.dir() / "frontend/package.json");
  fs::remove(p_.dir() / "pyproject.toml");
  EXPECT_EQ(call("POST", "/rerun-failed?test_run_id=run_vitest").body["detail"], "无法检测测试框架");
}

// The real pytest (Debian's python3) reruns exactly the failed tests of a run, named as pytest
// reported them: tests in classes, a parametrised id with a blank, a setup error.
TEST_F(TestingRoutesTest, ARerunOfTheRealPytestRunsExactlyTheFailedTests) {
  qvtest::EnvGuard real_path("PATH", "/usr/bin:/bin");
  reset_enriched_env_cache_for_tests();
  fs::copy(qvtest::fixtures_dir() / "pytest_project", p_.dir(), fs::copy_options::recursive);
  const std::vector<std::string> failed = {"tests/test_calc.py::ChunkedTests::test_odd",
                                           "tests/test_calc.py::TestPlain::test_pair[x y]",
                                           "tests/test_calc.py::test_setup_error"};
  ojson tests = ojson::array();
  for (const auto& name : failed) tests.push_back({{"name", name}, {"status", "failed"}, {"file", "tests/test_calc.py"}});
  tests.push_back({{"name", "tests/test_calc.py::TestPlain::test_ok"}, {"status", "passed"}, {"file", "tests/test_calc.py"}});
  stored_run("run_real", "pytest", tests);
  ojson run = ok("POST", "/rerun-failed?test_run_id=run_real")["test_run"];
  std::vector<std::string> rerun;
  for (const auto& t : run["tests"]) {
    rerun.push_back(t["name"]);
    EXPECT_EQ(t["status"], "failed");
  }
  EXPECT_EQ(rerun, failed);
  EXPECT_EQ(run["summary"]["total"], 3);
  EXPECT_EQ(run["summary"]["failed"], 3);
  EXPECT_EQ(run["exit_code"], 1);
  EXPECT_EQ(run["rerun_of"], "run_real");
}

TEST_F(TestingRoutesTest, ARerunHoldsTheTestingSlotAndStopEndsIt) {
  stored_run("run_old", "pytest", ojson::parse(R"([{"name": "t.py::a", "status": "failed"}])"));
  p_.write("t.py", "");
  qvtest::write_file(p_.dir() / ".mode", "hang");
  std::optional<Answer> rerun;
  std::thread client([&] { rerun = call("POST", "/rerun-failed?test_run_id=run_old"); });
  const int pid = qvtest::wait_for_pid_file(p_.dir() / ".pid", 20s);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ok("GET", "/status")["is_running"], true);
  EXPECT_EQ(ok("POST", "/stop")["message"], "测试已停止");
  client.join();
  EXPECT_TRUE(issues_test::process_ends(pid));
  EXPECT_EQ(rerun->status, 500);
  EXPECT_EQ(rerun->body["detail"], "重新运行测试失败: 测试已停止");
  EXPECT_EQ(ok("GET", "/status")["is_running"], false);
  EXPECT_EQ(_load_test_runs(p_.dir())["runs"].size(), 1u);  // nothing saved
}

// A run with more failures than its record lists (the list's budget holds a few hundred) is
// rerun with every failure; past the failed-tests file's bound (here its bytes: node ids of
// 330 bytes) the whole suite runs and the answer says so. The real pytest.
TEST_F(TestingRoutesTest, ARerunRunsEveryFailureOfALongRunOrTheWholeSuite) {
  use_real_pytest();
  p_.write("tests/test_many.py",
           "import pytest\n"
           "N = int(open('failures').read())\n"
           "def test_ok():\n    pass\n"
           "@pytest.mark.parametrize('i', range(N), ids=[f'{i:0300d}' for i in range(N)])\n"
           "def test_fail(i):\n    assert i < 0\n");
  struct Case {
    int failures;
    bool whole_suite;
  };
  for (const Case& c : {Case{600, false}, Case{static_cast<int>(TEST_FAILED_IDS_MAX_BYTES / 300), true}}) {
    SCOPED_TRACE(c.failures);
    p_.write("failures", std::to_string(c.failures));
    ojson first = socket_run("backend");
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first["summary"]["failed"], c.failures);
    EXPECT_GT(first.value("tests_omitted", 0), 0);  // the record lists only a part
    ojson answer = ok("POST", "/rerun-failed?test_run_id=" + first["id"].get<std::string>());
    const ojson& rerun = answer["test_run"];
    EXPECT_EQ(rerun["summary"]["failed"], c.failures);
    EXPECT_EQ(rerun["summary"]["passed"], c.whole_suite ? 1 : 0);
    EXPECT_EQ(rerun["summary"]["total"], c.failures + (c.whole_suite ? 1 : 0));
    if (c.whole_suite) EXPECT_EQ(answer["message"], "失败的测试过多，已重新运行全部测试");
    else EXPECT_FALSE(answer.contains("message"));
  }
  // A failed-tests file is kept for the runs of the store only.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(p_.dir() / ".kelvory/testing/failed-tests")) files += e.is_regular_file();
  EXPECT_EQ(files, 4u);
}

// vitest and jest (fakes that behave as they do on these arguments) rerun only the failed full
// names, matched whole ("math adds" failed, "outer math adds" passes), and the rerun's record
// counts what ran: not the 150 tests of the file the pattern left out (the tool reports those
// as skipped, past the list's budget), counted from the tool's report or from its console
// (vitest writes none into a project's own string outputFile). A tool told of a report that
// wrote none took none of the arguments (a script that wraps it): its own counts stand.
TEST_F(TestingRoutesTest, AVitestOrJestRerunRunsAndCountsOnlyTheFailedFullNames) {
  ojson tests = ojson::array({{{"suite", {"math"}}, {"title", "adds"}, {"status", "failed"}},
                              {{"suite", {"outer"}}, {"title", "math adds"}, {"status", "passed"}}});
  for (int i = 0; i < 150; ++i) tests.push_back({{"suite", {"more"}}, {"title", "case " + std::to_string(i)}, {"status", "passed"}});
  struct Case {
    const char* scripts;
    const char* target;
    bool report;
    const char* args;
    int64_t total, skipped;
  };
  const Case cases[] = {
      {R"({"test:unit": "vitest"})", "unit", true, "run\ntest:unit\n--\n--run\nsrc/math.test.js\n-t\n^(?:math adds)$\n", 1, 0},
      {R"({"test:unit": "vitest --outputFile=reports/out.xml"})", "unit", false,
       "run\ntest:unit\n--\n--run\nsrc/math.test.js\n-t\n^(?:math adds)$\n", 1, 0},
      {R"({"test": "jest"})", "frontend", true, "test\n--\n\\/src\\/math\\.test\\.js$\n-t\n^(?:math adds)$\n--json\n", 1, 0},
      {R"({"test": "jest"})", "frontend", false, "test\n--\n\\/src\\/math\\.test\\.js$\n-t\n^(?:math adds)$\n--json\n", 152,
       151},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scripts) + (c.report ? " report" : " console"));
    ojson suite = {{"files", {{"src/math.test.js", tests}}}};
    if (!c.report) suite["report"] = false;
    use_fake_js_tools(c.scripts, suite);
    ojson old = stored_run("run_js", "vitest", ojson::parse(R"([
      {"name": "math adds", "status": "failed", "file": "src/math.test.js"},
      {"name": "outer math adds", "status": "passed", "file": "src/math.test.js"}])"));
    old["target"] = c.target;
    _save_test_run(p_.dir(), old);
    ojson answer = ok("POST", "/rerun-failed?test_run_id=run_js");
    EXPECT_EQ(recorded_args(p_.dir() / "frontend/.npm-args"), (p_.dir() / "frontend").string() + "\n" + c.args);
    const ojson& rerun = answer["test_run"];
    EXPECT_EQ(rerun["summary"]["total"], c.total);
    EXPECT_EQ(rerun["summary"]["passed"], 0);
    EXPECT_EQ(rerun["summary"]["failed"], 1);
    EXPECT_EQ(rerun["summary"]["skipped"], c.skipped);
    // What ran and was not listed, never the tests the pattern left out.
    EXPECT_EQ(rerun.value("tests_omitted", int64_t{0}), c.total - static_cast<int64_t>(rerun["tests"].size()));
    if (c.report) {
      ASSERT_EQ(rerun["tests"].size(), 1u);
      EXPECT_EQ(rerun["tests"][0]["name"], "math adds");
    }
    EXPECT_FALSE(answer.contains("message"));
  }
}

// A test that two vitest projects both report: the report names no project, so the rerun runs
// its file in every project and says so, whether the stored run holds the name twice (failed in
// both) or once.
TEST_F(TestingRoutesTest, AVitestRerunOfATestOfTwoProjectsRunsItInEach) {
  use_fake_js_tools(R"({"test:unit": "vitest"})",
                    {{"projects", {"node", "other"}},
                     {"files", {{"src/math.test.js", {{{"suite", {"math"}}, {"title", "adds"}, {"status", "failed"}},
                                                      {{"suite", {"math"}}, {"title", "subtracts"}, {"status", "passed"}}}}}}});
  for (int stored : {2, 1}) {
    SCOPED_TRACE(stored);
    ojson tests = ojson::array();
    for (int i = 0; i < stored; ++i) tests.push_back({{"name", "math adds"}, {"status", "failed"}, {"file", "src/math.test.js"}});
    ojson old = stored_run("run_projects", "vitest", tests);
    old["target"] = "unit";
    _save_test_run(p_.dir(), old);
    ojson answer = ok("POST", "/rerun-failed?test_run_id=run_projects");
    EXPECT_EQ(answer["message"], "同名测试未标明所属项目，已在每个项目中重新运行该文件");
    EXPECT_EQ(recorded_args(p_.dir() / "frontend/.npm-args"),
              (p_.dir() / "frontend").string() + "\nrun\ntest:unit\n--\n--run\nsrc/math.test.js\n-t\n^(?:math adds)$\n");
    const ojson& rerun = answer["test_run"];
    for (const auto& [key, count] : {std::pair{"total", 2}, {"passed", 0}, {"failed", 2}, {"skipped", 0}})
      EXPECT_EQ(rerun["summary"][key], count) << key;
    ASSERT_EQ(rerun["tests"].size(), 2u);
  }
}

// A test's helper in a session and an environment of its own (no mark of the run reaches it,
// and it is no descendant of the run once pytest has gone) ends with a cancelled rerun.
TEST_F(TestingRoutesTest, ACancelledRerunEndsAHelperWithItsOwnSessionAndEnvironment) {
  use_real_pytest();
  p_.write("tests/test_helper.py",
           "import os, subprocess, sys, time\n"
           "def test_with_helper():\n"
           "    p = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(300)'],\n"
           "                         start_new_session=True, env={'PATH': '/usr/bin:/bin'})\n"
           "    open('helper.pid', 'w').write(str(p.pid))\n"
           "    time.sleep(300)\n");
  stored_run("run_helper", "pytest", ojson::parse(R"([{"name": "tests/test_helper.py::test_with_helper", "status": "failed"}])"));
  std::optional<Answer> rerun;
  std::thread client([&] { rerun = call("POST", "/rerun-failed?test_run_id=run_helper"); });
  const int helper = qvtest::wait_for_pid_file(p_.dir() / "helper.pid", 30s);
  ASSERT_GT(helper, 0);
  EXPECT_EQ(qvtest::read_file("/proc/" + std::to_string(helper) + "/environ").find("QUORVANEL_TEST_RUN"), std::string::npos);
  std::this_thread::sleep_for(200ms);  // a few looks for the run's descendants
  EXPECT_EQ(ok("POST", "/stop")["message"], "测试已停止");
  client.join();
  EXPECT_EQ(rerun->body["detail"], "重新运行测试失败: 测试已停止");
  EXPECT_TRUE(issues_test::process_ends(helper, 5s));
}

TEST_F(TestingRoutesTest, AutoFixHistoryAndReports) {
  qvtest::write_file(p_.dir() / ".kelvory/feature-list.json", R"([{"id": 7}])");
  stored_run("run_a", "pytest", ojson::parse(R"([{"name": "t::one", "status": "failed", "error": "KeyError: 'x'"},
    {"name": "t::two", "status": "failed", "error": "AssertionError"}, {"name": "t::ok", "status": "passed"}])"));
  EXPECT_EQ(ok("POST", "/auto-fix", {{"test_run_id", "run_a"}, {"test_names", {"t::ok", "t::none"}}})["message"],
            "没有需要修复的失败测试");
  ojson fixed = ok("POST", "/auto-fix", {{"test_run_id", "run_a"}, {"test_names", {"t::two"}}});
  EXPECT_EQ(fixed["features_created"], 1);
  ojson tasks = task_lists::load_list(p_.dir(), task_lists::TaskList::feature);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[1]["id"], 8);
  EXPECT_EQ(tasks[1]["related_test"], "t::two");
  EXPECT_EQ(call("POST", "/auto-fix", {{"test_run_id", "nope"}}).status, 404);

  for (int i = 0; i < 4; ++i) stored_run("run_" + std::to_string(i), "pytest", ojson::array());
  ojson runs = ok("GET", "/history?limit=3")["runs"];
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["id"], "run_3");

  EXPECT_EQ(call("POST", "/report", {{"test_run_id", "run_a"}, {"format", "pdf"}}).body["detail"], "不支持的报告格式");
  EXPECT_EQ(call("POST", "/report", {{"test_run_id", "nope"}, {"format", "pdf"}}).status, 404);
  for (const char* format : {"markdown", "html", "json"}) {
    ojson made = ok("POST", "/report", {{"test_run_id", "run_a"}, {"format", format}});
    EXPECT_TRUE(fs::exists(made["report_path"].get<std::string>())) << format;
  }
  ojson listed = ok("GET", "/reports")["reports"];
  ASSERT_EQ(listed.size(), 1u);  // Markdown only
  EXPECT_EQ(listed[0]["filename"], "run_a.md");
  EXPECT_NE(ok("GET", "/reports/run_a.html")["content"].get<std::string>().find("<html"), std::string::npos);
  // Traversal, links and unknown names.
  qvtest::ProjectFixture outside;
  outside.write("secret.md", "secret");
  fs::create_symlink(outside.dir() / "secret.md", p_.dir() / ".kelvory/testing/reports/link.md");
  EXPECT_EQ(call("GET", "/reports/..secret.md").status, 400);
  EXPECT_EQ(call("GET", "/reports/..%5Csecret.md").status, 400);
  EXPECT_EQ(call("GET", "/reports/%2E%2E%2Fsecret.md").status, 404);  // no route takes a "/"
  auto linked = call("GET", "/reports/link.md");
  EXPECT_EQ(linked.status, 409);  // a link out of the project is refused, its text never answered
  EXPECT_EQ(linked.body.dump().find("secret\""), std::string::npos);
  EXPECT_EQ(call("GET", "/reports/none.md").body["detail"], "报告不存在");
  EXPECT_EQ(ok("GET", "/reports")["reports"].size(), 1u);  // the link is not listed either
}

TEST_F(TestingRoutesTest, CoverageReadsOnlyWhatThisRunWrote) {
  qvtest::write_file(p_.dir() / ".mode", "cov");
  p_.write("coverage.json", "the user's own report");
  p_.write(".cov", R"({"totals": {"percent_covered": 50.0, "num_statements": 2, "missing_lines": 1, "covered_lines": 1},
    "files": {"app.py": {"summary": {"percent_covered": 50.0, "num_statements": 2, "missing_lines": 1, "covered_lines": 1}}}})");
  ojson fresh = ok("GET", "/coverage?target=backend");
  EXPECT_EQ(fresh["success"], true);
  EXPECT_EQ(fresh["coverage"]["total_coverage"], 50.0);
  EXPECT_NE(fresh["report"].get<std::string>().find("| ❌ app.py | 50.0% | 2 | 1 | 1 |"), std::string::npos);
  fs::remove(p_.dir() / ".cov");  // the tool writes nothing now
  EXPECT_EQ(ok("GET", "/coverage")["message"], "无法获取覆盖率数据，请确保已安装 pytest-cov 或配置了覆盖率工具");
  EXPECT_EQ(qvtest::read_file(p_.dir() / "coverage.json"), "the user's own report");
}

TEST_F(TestingRoutesTest, ChangedModules) {
  auto unknown = qvtest::http_get(server_->port(), "/api/testing/p2/changed-modules");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(ojson::parse(unknown.body), ojson::parse(R"({"success": false, "error": "项目不存在"})"));
  p_.write("backend/api/a.py", "x = 1\n");
  ojson first = ok("GET", "/changed-modules");
  EXPECT_EQ(first["changed_modules"], ojson({"backend_api"}));
  EXPECT_EQ(first["has_existing_cases"], false);
  EXPECT_EQ(first["last_full_generation"], nullptr);
  TestCaseManager s = store();
  s.update_module_hash("backend_api", "0000000000000000");
  EXPECT_EQ(ok("GET", "/changed-modules")["module_hashes"], ojson({{"backend_api", "0000000000000000"}}));
}

class AutoGroupTest : public TestingRoutesTest {
 protected:
  AutoGroupTest() {
    qvtest::use_offline_prices();
    qvtest::set_provider_instances(nlohmann::json::array({{{"id", "c1"}, {"type", "claude"}, {"name", "Claude"}}}), "c1");
  }
  void answer_with(const std::string& text) {
    ojson line = {{"type", "assistant"},
                  {"message", {{"role", "assistant"}, {"content", ojson::array({{{"type", "text"}, {"text", text}}})}}}};
    agent_.set_scenario({{"steps", ojson::array({qvtest::out_step(line), qvtest::out_step(qvtest::result_line({{"result", text}}))})}});
  }
  qvtest::FakeAgent agent_;
};

TEST_F(AutoGroupTest, AssignmentsCreateGroupsOnceAndSkipUnknownOnes) {
  ok("POST", "/groups", {{"name", "登录"}, {"description", "登录相关"}});
  for (int i = 0; i < 4; ++i) ok("POST", "/test-cases", a_case("c" + std::to_string(i)));
  // Cut off after the third assignment: the complete ones are used.
  answer_with(R"(分组如下 {"assignments": [
    {"case_id": "TC001", "group_id": "new", "group_name": "支付", "group_description": "付款", "reason": "r1"},
    {"case_id": "TC002", "group_id": "new", "group_name": "支付", "reason": "r2"},
    {"case_id": "TC003", "group_id": "new", "group_name": "登录", "reason": "r3"},
    {"case_id": "TC004", "group_id": "GRP404", "reason": "r4"},
    {"case_id": "TC004", "group_id": "GRP0)");
  ojson result = ok("POST", "/test-cases/auto-group", {{"case_ids", {"TC001", "TC002", "TC003", "TC004", "TC404"}}});
  std::vector<std::string> actions;
  for (const auto& r : result["results"]) actions.push_back(r["case_id"].get<std::string>() + " " + r["action"].get<std::string>() + " " + r["group_id"].get<std::string>());
  EXPECT_EQ(actions, (std::vector<std::string>{"TC001 created_group GRP002", "TC002 assigned GRP002", "TC003 assigned GRP001"}));
  EXPECT_EQ(result["created_groups"], 1);
  EXPECT_EQ(result["assigned_cases"], 2);
  EXPECT_EQ(store().get_test_case("TC002").value()["group_name"], "支付");
  EXPECT_EQ(store().get_test_case("TC004").value()["group_id"], nullptr);
  EXPECT_EQ(store().get_test_groups().size(), 2u);

  // The run could use no tools and had its approvals kept; the prompt listed the cases.
  const ojson record = agent_.record();
  const std::string argv = record["argv"].dump();
  EXPECT_EQ(argv.find("--dangerously-skip-permissions"), std::string::npos) << argv;
  EXPECT_NE(argv.find(R"("--tools","")"), std::string::npos) << argv;  // an empty list: no tools
  EXPECT_NE(record["stdin"].get<std::string>().find("- TC003: c2 (模块: auth, 描述: d)"), std::string::npos);
  EXPECT_NE(record["stdin"].get<std::string>().find("- GRP001: 登录 - 登录相关"), std::string::npos);

  answer_with("抱歉，我无法分组。");
  Answer failed = call("POST", "/test-cases/auto-group", {{"case_ids", {"TC001"}}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["detail"], "AI 未能生成分组建议");
  EXPECT_EQ(call("POST", "/test-cases/auto-group", {{"case_ids", ojson::array()}}).body["detail"], "未提供用例 ID");
  EXPECT_EQ(call("POST", "/test-cases/auto-group", {{"case_ids", {"TC404"}}}).body["detail"], "未找到用例");
}

}  // namespace
}  // namespace quorvanel
