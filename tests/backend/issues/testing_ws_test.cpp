// The testing socket over a real server, with fake `python` and `npm` on PATH that behave as
// the tools do (lines, exit statuses, a grandchild): the events of a run, the stored run and
// its report, failing exits, a second run ignored while one runs, "stop" ending the tool's
// whole group, and the error answers.
#include "backend/issues/testing_ws.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backend/foundation/stores/project_data.h"
#include "backend/http/app.h"
#include "backend/issues/test_reporter.h"
#include "backend/utils/subprocess_utils.h"
#include "tests/backend/issues/issues_test_util.h"
#include "tests/support/app_server.h"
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
  *) echo "tests/test_a.py::test_ok PASSED"; echo "tests/test_a.py::test_skip SKIPPED"; echo "1 passed in 0.01s" ;;
esac
)SH";
const char* const kFakeNpm = R"SH(echo "npm $*"; echo "Running 1 test using 1 worker"; echo "  ✓ home page"; exit 0
)SH";

class TestingSocketTest : public ::testing::Test {
 protected:
  TestingSocketTest() : path_guard_("PATH", (bin_.path().string() + ":/usr/bin:/bin")) {
    reset_enriched_env_cache_for_tests();
    write_script(bin_ / "python", kFakePython);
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
  qvtest::EnvGuard path_guard_;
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
                                             "1 passed in 0.01s"}));
  const ojson& run = seen.back()["data"];
  EXPECT_EQ(run["summary"], (ojson{{"total", 2}, {"passed", 1}, {"failed", 0}, {"skipped", 1}, {"duration", 0.0}}));
  EXPECT_EQ(run["exit_code"], 0);
  EXPECT_EQ(run["output"], "tests/test_a.py::test_ok PASSED\ntests/test_a.py::test_skip SKIPPED\n1 passed in 0.01s\n");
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
  EXPECT_EQ(crashed["tests"][0]["name"], "python exited with 2");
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

TEST_F(TestingSocketTest, PlaywrightRunsCountNothingButKeepTheOutput) {
  auto ws = connect();
  ws->send_text(R"({"action": "run_tests", "target": "e2e"})");
  auto seen = until(*ws, "test_completed");
  EXPECT_EQ(seen[0]["data"]["framework"], "playwright");
  EXPECT_EQ(seen[1]["data"]["line"], "npm run test:e2e");  // run in the frontend folder, without a shell
  ojson run = seen.back()["data"];
  EXPECT_EQ(run["summary"]["total"], 0);
  EXPECT_NE(run["output"].get<std::string>().find("✓ home page"), std::string::npos);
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

}  // namespace
}  // namespace quorvanel
