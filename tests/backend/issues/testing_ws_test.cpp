// The testing socket over a real server, with fake `python3` and `npm` on PATH that behave as
// the tools do (lines, exit statuses, a grandchild, a helper that leaves the group, the report
// file Playwright writes): the events of a run, the stored run and its report, failing exits,
// a second run ignored while one runs, "stop" ending the tool's whole group, the run's end
// reaching what left it, and the error answers; then the real pytest on a small project with
// classes, parametrised ids, a setup error, xfail/xpass, -q, -s and colour in its addopts.
#include "backend/issues/testing_ws.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backend/foundation/stores/project_data.h"
#include "backend/http/app.h"
#include "backend/issues/test_reporter.h"
#include "backend/utils/child_process.h"
#include "backend/utils/subprocess_utils.h"
#include "tests/backend/issues/issues_test_util.h"
#include "tests/support/app_server.h"
#include "tests/support/build_paths.h"
#include "tests/support/shipped_app.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;
using issues_test::process_alive;
using issues_test::process_ends;
using issues_test::write_script;
using qvtest::write_file;

// The fake tools read what to do from the file `.mode` of their working folder.
const char* const kFakePython = R"SH(case "$(cat .mode 2>/dev/null)" in
  fail) echo "tests/test_a.py::test_ok PASSED"; echo "tests/test_a.py::test_bad FAILED  "
        echo "=== 1 passed, 1 failed in 0.10s ==="; exit 1 ;;
  crash) echo "ImportError while loading conftest" >&2; exit 2 ;;
  hang) sleep 300 & echo "grandchild $!"; wait ;;
  setsid) setsid sleep 300 & echo "holder $!"; setsid sleep 300 >/dev/null 2>&1 & echo "quiet $!"
          echo "tests/test_a.py::test_ok PASSED"; echo "1 passed in 0.01s" ;;
  *) echo "tests/test_a.py::test_ok PASSED"; echo "tests/test_a.py::test_skip SKIPPED"; echo "1 passed, 1 skipped in 0.01s" ;;
esac
)SH";
// Playwright's list reporter on the console, its JSON report (a real one) where it was told.
const char* const kFakeNpm = R"SH(echo "npm $*"; echo "Running 4 tests using 1 worker"; echo "  ✓  1 e2e/a.spec.js:3:3 › home (5ms)"
[ -n "$PLAYWRIGHT_JSON_OUTPUT_NAME" ] && cp "$REPORT_FIXTURE" "$PLAYWRIGHT_JSON_OUTPUT_NAME" && echo "report $PLAYWRIGHT_JSON_OUTPUT_NAME"
echo "  1 passed (0.1s)"; exit 1
)SH";

class TestingSocketTest : public ::testing::Test {
 protected:
  TestingSocketTest()
      : path_guard_("PATH", (bin_.path().string() + ":/usr/bin:/bin")),
        report_guard_("REPORT_FIXTURE", (qvtest::fixtures_dir() / "test_tools/playwright_report.json").string()) {
    reset_enriched_env_cache_for_tests();
    write_script(bin_ / "python3", kFakePython);
    write_script(bin_ / "npm", kFakeNpm);
    write_file(project_ / "pyproject.toml", "");
    write_file(project_ / "frontend/package.json", R"({"scripts": {"test:e2e": "playwright test"}})");
    project_data::save_projects(ojson{{"p1", {{"name", "P"}, {"path", project_.path().string()}}}});
    server_ = std::make_unique<qvtest::ShippedServer>();
  }
  ~TestingSocketTest() override {
    server_.reset();
    reset_enriched_env_cache_for_tests();
  }

  std::unique_ptr<qvtest::WsClient> connect(const std::string& id = "p1") {
    auto ws = std::make_unique<qvtest::WsClient>(server_->port(), "/ws/testing/" + id);
    EXPECT_TRUE(ws->connected());
    return ws;
  }
  static ojson next(qvtest::WsClient& ws, std::chrono::milliseconds timeout = 20s) {
    auto text = ws.receive_text(timeout);
    if (!text) return nullptr;
    return ojson::parse(*text);
  }
  // Every message up to and including the first of `type`.
  static std::vector<ojson> until(qvtest::WsClient& ws, const std::string& type) {
    std::vector<ojson> seen;
    for (;;) {
      ojson m = next(ws);
      if (m.is_null()) {
        ADD_FAILURE() << "no " << type << " message came";
        return seen;
      }
      seen.push_back(m);
      if (m["type"] == type) return seen;
    }
  }
  void set_mode(const std::string& mode) { write_file(project_ / ".mode", mode); }

  qvtest::TempDir bin_, project_;
  qvtest::EnvGuard path_guard_, report_guard_;
  std::unique_ptr<qvtest::ShippedServer> server_;
};

TEST_F(TestingSocketTest, ARunStreamsItsLinesAndIsStored) {
  auto ws = connect();
  ws->send_text(R"({"action": "run_tests"})");
  auto seen = until(*ws, "test_completed");
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen[0], (ojson{{"type", "test_started"}, {"data", {{"framework", "pytest"}, {"target", "all"}}}}));
  std::vector<std::string> lines;
  for (size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["type"], "test_log");
    lines.push_back(seen[i]["data"]["line"]);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"tests/test_a.py::test_ok PASSED", "tests/test_a.py::test_skip SKIPPED",
                                             "1 passed, 1 skipped in 0.01s"}));
  const ojson& run = seen.back()["data"];
  EXPECT_EQ(run["summary"], (ojson{{"total", 2}, {"passed", 1}, {"failed", 0}, {"skipped", 1}, {"duration", 0.01}}));
  EXPECT_EQ(run["exit_code"], 0);
  EXPECT_EQ(run["output"], "tests/test_a.py::test_ok PASSED\ntests/test_a.py::test_skip SKIPPED\n1 passed, 1 skipped in 0.01s\n");
  EXPECT_EQ(run["id"].get<std::string>().rfind("run_", 0), 0u);
  ojson store = _load_test_runs(project_.path());
  ASSERT_EQ(store["runs"].size(), 1u);
  EXPECT_EQ(store["runs"][0], run);
  EXPECT_TRUE(fs::exists(project_ / (".kelvory/testing/reports/" + run["id"].get<std::string>() + ".md")));
}

TEST_F(TestingSocketTest, FailingExitsAreNeverPassed) {
  auto ws = connect();
  set_mode("fail");
  ws->send_text(R"({"action": "run_tests", "target": "backend"})");
  ojson failed = until(*ws, "test_completed").back()["data"];
  EXPECT_EQ(failed["summary"]["passed"], 1);
  EXPECT_EQ(failed["summary"]["failed"], 1);
  EXPECT_EQ(failed["exit_code"], 1);
  EXPECT_EQ(failed["tests"].size(), 2u);  // the failure is already listed

  set_mode("crash");
  ws->send_text(R"({"action": "run_tests"})");
  auto seen = until(*ws, "test_completed");
  EXPECT_EQ(seen[1]["data"]["line"], "ImportError while loading conftest");  // error output merged
  ojson crashed = seen.back()["data"];
  EXPECT_EQ(crashed["summary"]["failed"], 1);
  EXPECT_EQ(crashed["exit_code"], 2);
  EXPECT_EQ(crashed["tests"][0]["name"], "python3 exited with 2");
  EXPECT_EQ(_load_test_runs(project_.path())["runs"].size(), 2u);
}

TEST_F(TestingSocketTest, StopEndsTheToolsWholeGroupAndASecondRunIsIgnored) {
  qvtest::LogCapture log("cli_task_manager");
  auto ws = connect();
  set_mode("hang");
  ws->send_text(R"({"action": "run_tests"})");
  auto seen = until(*ws, "test_log");
  std::string line = seen.back()["data"]["line"];
  ASSERT_EQ(line.rfind("grandchild ", 0), 0u) << line;
  int grandchild = std::stoi(line.substr(11));
  EXPECT_TRUE(process_alive(grandchild));

  // A second run, on this socket and on another one, is ignored while the first runs.
  ws->send_text(R"({"action": "run_tests"})");
  auto other = connect();
  other->send_text(R"({"action": "run_tests"})");
  EXPECT_FALSE(other->receive_text(500ms).has_value());
  bool warned = false;
  for (int i = 0; i < 100 && !warned; ++i) {
    for (const auto& w : log.at(spdlog::level::warn)) warned = warned || w.find("忽略新消息") != std::string::npos;
    if (!warned) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(warned);

  ws->send_text(R"({"action": "stop"})");
  EXPECT_EQ(until(*ws, "test_stopped").back(), (ojson{{"type", "test_stopped"}, {"data", ojson::object()}}));
  EXPECT_TRUE(process_ends(grandchild));
  EXPECT_FALSE(fs::exists(project_ / ".kelvory/testing/test-runs.json"));

  // The slot is free again.
  set_mode("pass");
  ws->send_text(R"({"action": "run_tests"})");
  EXPECT_EQ(until(*ws, "test_completed").back()["data"]["summary"]["passed"], 1);
}

TEST_F(TestingSocketTest, PlaywrightRunsAreCountedFromTheirReport) {
  auto ws = connect();
  ws->send_text(R"({"action": "run_tests", "target": "e2e"})");
  auto seen = until(*ws, "test_completed");
  EXPECT_EQ(seen[0]["data"]["framework"], "playwright");
  // Run in the frontend folder, without a shell, told to write its JSON report too.
  EXPECT_EQ(seen[1]["data"]["line"], "npm run test:e2e -- --reporter=list,json");
  ojson run = seen.back()["data"];
  // The report's four tests, not the console's one line.
  EXPECT_EQ(run["summary"], (ojson{{"total", 4}, {"passed", 2}, {"failed", 1}, {"skipped", 1}, {"duration", 1.76}}));
  ASSERT_EQ(run["tests"].size(), 4u);
  EXPECT_EQ(run["tests"][2]["name"], "home.spec.js > home > shows the menu");
  EXPECT_EQ(run["tests"][2]["status"], "failed");
  EXPECT_NE(run["output"].get<std::string>().find("✓  1 e2e/a.spec.js:3:3 › home"), std::string::npos);
  // The report's folder is gone with the run.
  std::string report;
  for (const auto& m : seen)
    if (m["type"] == "test_log" && m["data"]["line"].get<std::string>().rfind("report ", 0) == 0)
      report = m["data"]["line"].get<std::string>().substr(7);
  ASSERT_FALSE(report.empty());
  EXPECT_FALSE(fs::exists(fs::path(report).parent_path()));
}

TEST_F(TestingSocketTest, TheRunsEndReachesWhatLeftItsGroup) {
  auto ws = connect();
  set_mode("setsid");
  const auto start = std::chrono::steady_clock::now();
  ws->send_text(R"({"action": "run_tests"})");
  auto seen = until(*ws, "test_completed");
  const auto took = std::chrono::steady_clock::now() - start;
  std::vector<int> helpers;
  for (const auto& m : seen) {
    if (m["type"] != "test_log") continue;
    std::string line = m["data"]["line"];
    for (const char* word : {"holder ", "quiet "})
      if (line.rfind(word, 0) == 0) helpers.push_back(std::stoi(line.substr(std::string(word).size())));
  }
  ASSERT_EQ(helpers.size(), 2u);
  // One held the output pipe, one did not: both end with the run, and the run does not wait
  // for the one holding the pipe.
  for (int pid : helpers) EXPECT_TRUE(process_ends(pid, 5s)) << pid;
  EXPECT_LT(took, 2s);  // reading on after the tool ended took 2 s and more
  EXPECT_EQ(seen.back()["data"]["summary"]["passed"], 1);
}

TEST_F(TestingSocketTest, ErrorAnswers) {
  auto ws = connect();
  ws->send_text(R"({"action": "stop"})");
  EXPECT_EQ(next(*ws)["type"], "test_stopped");
  fs::remove(project_ / "pyproject.toml");
  ws->send_text(R"({"action": "run_tests", "target": "backend"})");
  EXPECT_EQ(next(*ws), (ojson{{"type", "error"}, {"data", {{"message", "未检测到 backend 测试框架"}}}}));
  ws->send_text(R"({"action": "something else"})");
  auto unknown = connect("nope");
  unknown->send_text(R"({"action": "run_tests"})");
  EXPECT_EQ(next(*unknown), (ojson{{"type", "error"}, {"data", {{"message", "项目不存在"}}}}));
  // A message that is not JSON ends the loop with a plain error text.
  ws->send_text("not json");
  ojson broken = next(*ws);
  EXPECT_EQ(broken["type"], "error");
  EXPECT_TRUE(broken["data"].is_string());
}

// The real pytest (Debian's, on the PATH as python3) on a small project, as a user's project
// would configure it: every test counted and named as pytest reports it, whatever addopts say.
class RealPytestSocketTest : public ::testing::Test {
 protected:
  RealPytestSocketTest() : path_guard_("PATH", "/usr/bin:/bin"), colour_guard_("PY_COLORS", std::nullopt) {
    reset_enriched_env_cache_for_tests();
    fs::copy(qvtest::fixtures_dir() / "pytest_project", project_.path(), fs::copy_options::recursive);
    project_data::save_projects(ojson{{"p1", {{"name", "P"}, {"path", project_.path().string()}}}});
    server_ = std::make_unique<qvtest::ShippedServer>();
  }
  ~RealPytestSocketTest() override {
    server_.reset();
    reset_enriched_env_cache_for_tests();
  }
  qvtest::TempDir project_;
  qvtest::EnvGuard path_guard_, colour_guard_;
  std::unique_ptr<qvtest::ShippedServer> server_;
};

TEST_F(RealPytestSocketTest, EveryTestIsCountedAndNamedAsPytestReportsIt) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"tests/test_calc.py::ChunkedTests::test_even", "passed"},
      {"tests/test_calc.py::ChunkedTests::test_later", "skipped"},
      {"tests/test_calc.py::ChunkedTests::test_odd", "failed"},
      {"tests/test_calc.py::TestPlain::test_ok", "passed"},
      {"tests/test_calc.py::TestPlain::test_pair[a::b]", "passed"},
      {"tests/test_calc.py::TestPlain::test_pair[x y]", "failed"},
      {"tests/test_calc.py::TestPlain::test_pair[1-2]", "passed"},
      {"tests/test_calc.py::test_setup_error", "failed"},
      {"tests/test_calc.py::test_expected_failure", "skipped"},
      {"tests/test_calc.py::test_unexpected_pass", "passed"},
      {"tests/test_calc.py::test_prints", "passed"},
  };
  qvtest::WsClient ws(server_->port(), "/ws/testing/p1");
  ASSERT_TRUE(ws.connected());
  for (const char* addopts : {"", "-q", "-s", "--color=yes", "-q -s --color=yes -p no:cacheprovider"}) {
    SCOPED_TRACE(addopts);
    write_file(project_ / "pytest.ini", std::string("[pytest]\naddopts = ") + addopts + "\n");
    ws.send_text(R"({"action": "run_tests", "target": "backend"})");
    ojson run;
    std::vector<std::string> lines;
    for (;;) {
      auto text = ws.receive_text(60s);
      ASSERT_TRUE(text.has_value());
      ojson m = ojson::parse(*text);
      if (m["type"] == "test_log") lines.push_back(m["data"]["line"]);
      if (m["type"] == "test_completed") {
        run = m["data"];
        break;
      }
      ASSERT_NE(m["type"], "error") << m.dump();
    }
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& t : run["tests"]) got.emplace_back(t["name"], t["status"]);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(run["summary"]["total"], 11);
    EXPECT_EQ(run["summary"]["passed"], 6);
    EXPECT_EQ(run["summary"]["failed"], 3);
    EXPECT_EQ(run["summary"]["skipped"], 2);
    EXPECT_GT(run["summary"]["duration"].get<double>(), 0.0);
    EXPECT_EQ(run["exit_code"], 1);
    EXPECT_EQ(run["tests"][7]["error"].get<std::string>().find("RuntimeError: fixture broke") != std::string::npos, true);
    // No colour code reaches the log, the record or the stored output.
    for (const auto& line : lines) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(run.dump().find("\\u001b"), std::string::npos);
    // pytest's own closing line, as the user saw it.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("2 failed, 5 passed, 1 skipped, 1 xfailed, 1 xpassed, 1 error"), std::string::npos);
    EXPECT_EQ(_load_test_runs(project_.path())["runs"][0]["id"], run["id"]);
  }
}

// A test that starts a helper in a session and an environment of its own (no mark of the run
// reaches it, and once pytest has gone it is nobody's descendant): the run's end ends it.
// Helpers a test leaves behind, each in a way that leaves the tool's tree or group before the
// run ends: a helper with its own session and environment, one a shell backgrounded and exited,
// a double-forked daemon, one started by a short-lived helper with an empty environment. None
// of them is left after the run's end nor after a stop; a daemon that ran before the run is.
TEST_F(RealPytestSocketTest, TheRunsEndEndsEveryHelperTheTestsLeft) {
  const char* const files[] = {"popen", "backgrounded", "daemon", "own_env"};
  write_file(project_ / "tests/test_helper.py",
             "import os, subprocess, sys, time\n"
             "def test_with_helpers():\n"
             "    p = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(300)'],\n"
             "                         start_new_session=True, env={'PATH': '/usr/bin:/bin'})\n"
             "    open('popen', 'w').write(str(p.pid) + '\\n')\n"
             "    subprocess.run(['/bin/sh', '-c', 'sleep 300 & echo $! > backgrounded'])\n"
             "    subprocess.run(['/bin/sh', '-c', '(setsid sh -c \"sleep 300 & echo \\\\$! > daemon\" &)'])\n"
             "    subprocess.run(['/bin/sh', '-c', 'env -i /bin/sh -c \"sleep 300 & echo \\\\$! > own_env\" &'])\n"
             "    names = ['popen', 'backgrounded', 'daemon', 'own_env']\n"
             "    while not all(os.path.exists(n) and open(n).read().endswith('\\n') for n in names):\n"
             "        time.sleep(0.02)\n"
             "    open('helpers.ready', 'w').write('1')\n"
             "    if os.path.exists('hang'):\n"
             "        time.sleep(300)\n");
  write_file(project_ / "pytest.ini", "[pytest]\n");
  ChildProcess earlier({"/bin/sh", "-c", "exec sleep 300"}, {.stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull});
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "ended");
    for (const char* f : files) fs::remove(project_ / f);
    fs::remove(project_ / "helpers.ready");
    if (stop) write_file(project_ / "hang", "");
    qvtest::WsClient ws(server_->port(), "/ws/testing/p1");
    ASSERT_TRUE(ws.connected());
    ws.send_text(R"({"action": "run_tests", "target": "backend"})");
    if (stop) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!fs::exists(project_ / "helpers.ready") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(fs::exists(project_ / "helpers.ready"));
      ws.send_text(R"({"action": "stop"})");
    }
    const std::string last = stop ? "test_stopped" : "test_completed";
    for (;;) {
      auto text = ws.receive_text(60s);
      ASSERT_TRUE(text.has_value());
      if (ojson::parse(*text)["type"] == last) break;
    }
    for (const char* f : files) {
      const std::string text = qvtest::read_file(project_ / f);
      ASSERT_FALSE(text.empty()) << f;
      const int helper = std::stoi(text);
      ASSERT_GT(helper, 0);
      EXPECT_TRUE(process_ends(helper, 5s)) << f << " " << helper;
    }
  }
  EXPECT_TRUE(earlier.running());
}

}  // namespace
}  // namespace quorvanel
