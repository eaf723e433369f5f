// The install routes and socket over HTTP with fake tools on an injected PATH: a single install
// followed by its task-box task to the end, the replay and live events on the socket, cancel
// and typed input through it, the errors of the route table, the one-click setup with nothing
// to do, and the access guard.
#include "backend/builds/install_routes.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/builds/runtime_diagnostics_service.h"
#include "backend/builds/runtime_installer_service.h"
#include "backend/http/app.h"
#include "backend/http/task.h"
#include "backend/projects/task_queue.h"
#include "backend/projects/task_queue_service.h"
#include "backend/utils/fs_util.h"
#include "tests/backend/builds/fake_npm.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

namespace quorvanel::install_routes {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using namespace std::chrono_literals;

using qvtest::write_tool;

bool process_alive(pid_t pid) {
  auto stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

class InstallRoutesTest : public ::testing::Test {
 protected:
  InstallRoutesTest() {
    fs::create_directories(bin_);
    runtime_diagnostics_service::set_tool_path_for_tests(bin_.string());
    set_follow_interval_for_tests(100ms);
    qvtest::write_npm_tools(bin_);
    server_ = std::make_unique<qvtest::ShippedServer>([](http::App& app) { qvtest::take_peer_from_header(app, "x-test-peer"); });
  }
  ~InstallRoutesTest() override {
    std::error_code ec;
    fs::remove(bin_ / "npm.hold", ec);
    // Lets a job that a failed case left running end before the next case.
    for (int i = 0; i < 200 && fs::exists(bin_ / "npm.ask") && running_job(); ++i) std::this_thread::sleep_for(50ms);
    server_.reset();
  }
  bool running_job() {
    return !last_job_.empty() && runtime_installer_service::get_job(last_job_).value_or(oj::object()).value("status", "") == "running";
  }

  qvtest::HttpResponse post(const std::string& target, const qvtest::HeaderList& headers = {}) {
    return qvtest::http_request(server_->port(), "POST", target, headers, "");
  }
  oj get_json(const std::string& target) { return oj::parse(qvtest::http_get(server_->port(), target).body); }

  oj start_claude() {
    auto r = post("/api/system/install/claude_cli");
    EXPECT_EQ(r.status, 200) << r.body;
    oj body = oj::parse(r.body);
    last_job_ = body["job"].value("job_id", "");
    return body;
  }
  oj wait_job(const std::string& job_id, const std::string& status) {
    oj job;
    for (int i = 0; i < 600; ++i) {
      job = get_json("/api/system/install/" + job_id)["job"];
      if (job.value("status", "") == status) return job;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "job never became " << status << ": " << job.dump();
    return job;
  }
  oj wait_task(const std::string& task_id, const std::string& status) {
    oj task;
    for (int i = 0; i < 600; ++i) {
      task = get_json("/api/tasks/" + task_id)["task"];
      if (task.value("status", "") == status) return task;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "task never became " << status << ": " << task.dump();
    return task;
  }
  // Messages of the socket until one of `type` arrives (that one included).
  std::vector<oj> receive_until(qvtest::WsClient& ws, const std::string& type) {
    std::vector<oj> got;
    for (int i = 0; i < 400; ++i) {
      auto text = ws.receive_text(15s);
      if (!text) break;
      got.push_back(oj::parse(*text));
      if (got.back()["type"] == type) return got;
    }
    ADD_FAILURE() << "no " << type << " message";
    return got;
  }
  static std::vector<std::string> types(const std::vector<oj>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m["type"].get<std::string>());
    return out;
  }

  qvtest::TempDir root_;
  fs::path bin_ = root_.path() / "bin";
  std::string last_job_;
  std::unique_ptr<qvtest::ShippedServer> server_;
};

TEST_F(InstallRoutesTest, ASingleInstallIsFollowedByItsTaskAndReplayedToALateSocket) {
  write_tool(bin_ / "npm.hold", "");
  const oj started = start_claude();
  const std::string job_id = started["job"]["job_id"];
  EXPECT_EQ(started["job"]["dep_id"], "claude_cli");
  EXPECT_EQ(started["task"]["type"], "runtime_install");
  EXPECT_EQ(started["task"]["project_id"], "system-install-claude_cli");
  EXPECT_EQ(started["task"]["detail"]["job_id"], job_id);
  EXPECT_EQ(started["task"]["detail"]["dep_id"], "claude_cli");
  EXPECT_EQ(started["task"]["detail_panels"][0]["items"][1], (oj{{"label", "状态"}, {"value", "启动中"}}));

  // A second start of the same dependency while the first runs.
  auto again = post("/api/system/install/claude_cli");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(oj::parse(again.body)["detail"], "Claude Code CLI 正在安装中");

  // A socket that connects while the job runs gets what was emitted so far, then live events.
  qvtest::WsClient ws(server_->port(), "/ws/install/" + job_id);
  ASSERT_TRUE(ws.connected());
  std::vector<oj> replay = receive_until(ws, "install_log");
  ASSERT_FALSE(replay.empty());
  EXPECT_EQ(replay.front()["type"], "install_started");
  // A reconnect gets the replay again; leaving never cancels the job.
  ws.close();
  qvtest::WsClient again_ws(server_->port(), "/ws/install/" + job_id);
  ASSERT_TRUE(again_ws.connected());
  std::vector<oj> second_replay = receive_until(again_ws, "install_log");
  ASSERT_FALSE(second_replay.empty());
  EXPECT_EQ(second_replay.front()["type"], "install_started");
  const std::string task_id = started["task"]["id"];
  oj running = wait_task(task_id, "running");
  EXPECT_EQ(running["message"], "正在安装 Claude Code CLI");

  fs::remove(bin_ / "npm.hold");
  std::vector<oj> live = receive_until(again_ws, "install_completed");
  bool added = false;
  for (const auto& m : live) added |= m["type"] == "install_log" && m["data"]["line"] == "added 3 packages in 2s";
  EXPECT_TRUE(added) << oj(live).dump();
  EXPECT_EQ(live.back()["data"]["dependency_status"], "ok");

  oj job = wait_job(job_id, "completed");
  EXPECT_EQ(job["exit_code"], 0);
  oj task = wait_task(task_id, "success");
  EXPECT_EQ(task["message"], "Claude Code CLI 安装完成");
  EXPECT_EQ(task["progress"], 1.0);
  EXPECT_EQ(task["detail"]["install_job"]["status"], "completed");
  EXPECT_TRUE(task["detail"]["install_logs"].is_array());
  EXPECT_FALSE(task["detail"]["install_logs"].empty());
}

TEST_F(InstallRoutesTest, CancelAndInputTravelOverTheSocketWhichStaysOpen) {
  // The first job's follower looks only every 10 s, so its task still shows "running" when the
  // second job starts right after the first ended.
  set_follow_interval_for_tests(10s);
  write_tool(bin_ / "npm.ask", "");
  const oj started = start_claude();
  const std::string job_id = started["job"]["job_id"];
  qvtest::WsClient ws(server_->port(), "/ws/install/" + job_id);
  ASSERT_TRUE(ws.connected());
  std::vector<oj> asked = receive_until(ws, "stdin_request");
  EXPECT_EQ(asked.back()["data"]["prompt"], "Ok to proceed? (y/n)");
  ws.send_text(R"({"action":"stdin","input":"y"})");
  ws.send_text(R"({"action":"something else"})");
  std::vector<oj> after = receive_until(ws, "install_completed");
  bool answered = false;
  // The question had no line end, so the answer's echo continues its line.
  for (const auto& m : after)
    answered |= m["type"] == "install_log" && m["data"]["line"].get<std::string>().find("answer: y") != std::string::npos;
  EXPECT_TRUE(answered) << oj(after).dump();

  // A second job, cancelled from the socket: the cancel ends it and the socket stays open.
  fs::remove(bin_ / "claude");
  fs::remove(bin_ / "npm.ask");
  write_tool(bin_ / "npm.hold", "");
  set_follow_interval_for_tests(100ms);
  const oj second = start_claude();
  const std::string second_id = second["job"]["job_id"];
  EXPECT_NE(second["task"]["id"], started["task"]["id"]) << "the second job got the first one's task";
  qvtest::WsClient ws2(server_->port(), "/ws/install/" + second_id);
  ASSERT_TRUE(ws2.connected());
  receive_until(ws2, "install_started");
  ws2.send_text(R"({"action":"cancel"})");
  std::vector<oj> end = receive_until(ws2, "cancelled");
  EXPECT_EQ(end.back()["data"]["job_id"], second_id);
  EXPECT_EQ(wait_job(second_id, "cancelled")["status"], "cancelled");
  oj task = wait_task(second["task"]["id"], "cancelled");
  EXPECT_EQ(task["message"], "Claude Code CLI 已取消");
  EXPECT_FALSE(ws2.receive_text(300ms).has_value());
  EXPECT_TRUE(ws2.timed_out()) << "the socket was closed after the cancel";
}

TEST_F(InstallRoutesTest, TheRouteTableErrors) {
  struct Case {
    const char* name;
    std::string method, target;
    int status;
    oj detail;
  };
  const std::vector<Case> cases = {
      {"unknown dependency", "POST", "/api/system/install/nope", 404, "未知依赖: nope"},
      {"unknown job", "GET", "/api/system/install/job-0", 404, "未找到对应的安装任务"},
  };
  for (const auto& c : cases) {
    auto r = qvtest::http_request(server_->port(), c.method, c.target, {}, "");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(oj::parse(r.body)["detail"], c.detail) << c.name;
  }

  // Node.js too old: the prerequisite is missing.
  write_tool(bin_ / "node", "echo v20.1.0\n");
  runtime_diagnostics_service::reset_quick_check_for_tests();
  auto r = post("/api/system/install/claude_cli");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(oj::parse(r.body)["detail"], (oj{{"message", "前置依赖未就绪"}, {"missing", {"node"}}}));

  // No npm at all: the missing program answers 500 with its text.
  write_tool(bin_ / "node", "echo v22.11.0\n");
  fs::remove(bin_ / "npm");
  r = post("/api/system/install/claude_cli");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(oj::parse(r.body)["detail"], "未找到可执行文件 npm，请先确认 Node.js 已就绪");
  EXPECT_TRUE(get_json("/api/tasks")["tasks"].empty()) << "no task for an install that never started";

  // A socket for a job that does not exist is told so and closed.
  qvtest::WsClient ws(server_->port(), "/ws/install/job-0");
  ASSERT_TRUE(ws.connected());
  EXPECT_EQ(ws.receive_text().value_or(""), R"({"type":"error","data":{"message":"未找到对应的安装任务"}})");
  EXPECT_FALSE(ws.receive_text().has_value());
  EXPECT_FALSE(ws.timed_out());
}

// The watchdog ends the whole process group at the time limit.
TEST_F(InstallRoutesTest, TheTimeLimitKillsTheInstallAndItsChildren) {
  runtime_installer_service::set_install_timeout_for_tests(1);
  write_tool(bin_ / "npm.hold", "");
  const oj started = start_claude();
  const std::string job_id = started["job"]["job_id"];
  oj job = wait_job(job_id, "failed");
  EXPECT_EQ(job["error"], "安装超时（1s）");
  auto npm = read_text_file(bin_ / "npm.pid");
  auto child = read_text_file(bin_ / "npm.child");
  ASSERT_TRUE(npm && child);
  for (pid_t pid : {pid_t(std::stoi(*npm)), pid_t(std::stoi(*child))}) {
    for (int i = 0; i < 100 && process_alive(pid); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(process_alive(pid)) << pid;
  }
  EXPECT_EQ(wait_task(started["task"]["id"], "failed")["error"], "安装超时（1s）");
}

// The one-click setup installs what is missing, prerequisites first, as one job.
TEST_F(InstallRoutesTest, TheOneClickSetupRunsTheMissingPlansInOrder) {
  write_tool(bin_ / "gemini", "echo 0.9.0\n");
  write_tool(bin_ / "docker", "case \"$1\" in info) echo 'Server Version: 27.3.1';; *) echo 'Docker version 27.3.1';; esac\n");
  write_tool(bin_ / "npx", "echo 'Version 1.49.0'\n");
  auto r = post("/api/system/install/batch/auto-setup");
  ASSERT_EQ(r.status, 200) << r.body;
  const oj body = oj::parse(r.body);
  EXPECT_EQ(body["phases"], (oj{"claude_cli", "codex_cli"}));
  EXPECT_EQ(body["phase_labels"], (oj{"Claude Code CLI", "OpenAI Codex CLI"}));
  const std::string job_id = body["job"]["job_id"];
  EXPECT_EQ(wait_job(job_id, "completed")["phases"], body["phases"]);
  EXPECT_TRUE(fs::exists(bin_ / "claude"));
  EXPECT_TRUE(fs::exists(bin_ / "codex"));
  EXPECT_TRUE(get_json("/api/tasks")["tasks"].empty()) << "the one-click setup has no task of its own";
  auto again = post("/api/system/install/batch/auto-setup");
  EXPECT_EQ(again.status, 400);
}

TEST_F(InstallRoutesTest, PlansAndTheOneClickSetupWithEverythingPresent) {
  write_tool(bin_ / "claude", "echo '2.1.60 (Claude Code)'\n");
  write_tool(bin_ / "codex", "echo 'codex-cli 0.46.0'\n");
  write_tool(bin_ / "gemini", "echo 0.9.0\n");
  write_tool(bin_ / "docker", "case \"$1\" in info) echo 'Server Version: 27.3.1';; *) echo 'Docker version 27.3.1';; esac\n");
  write_tool(bin_ / "npx", "echo 'Version 1.49.0'\n");
  oj plans = get_json("/api/system/install/plans")["plans"];
  ASSERT_TRUE(plans.is_array());
  bool claude = false;
  for (const auto& p : plans) {
    if (p["dep_id"] != "claude_cli") continue;
    claude = true;
    EXPECT_EQ(p["prerequisites_ok"], true);
  }
  EXPECT_TRUE(claude);

  auto r = post("/api/system/install/batch/auto-setup");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(oj::parse(r.body)["detail"], "所有可自动安装的依赖已就绪，无需安装");
}

// Remote callers need a bridge token: reads with "read", starts and the socket with "operate".
TEST_F(InstallRoutesTest, RemoteCallersAreRefusedBeforeAnythingRuns) {
  const qvtest::HeaderList remote = {{"x-test-peer", "192.0.2.7"}};
  auto plans = qvtest::http_get(server_->port(), "/api/system/install/plans", remote);
  EXPECT_EQ(plans.status, 401);
  auto start = post("/api/system/install/claude_cli", remote);
  EXPECT_EQ(start.status, 401);
  EXPECT_FALSE(fs::exists(bin_ / "claude")) << "no install ran";
  const std::string read_token = qvtest::issue_bridge_token("reader", "read");
  const qvtest::HeaderList reader = {{"x-test-peer", "192.0.2.7"}, {"Authorization", "Bearer " + read_token}};
  EXPECT_EQ(post("/api/system/install/claude_cli", reader).status, 403);
  qvtest::WsClient ws(server_->port(), "/ws/install/job-0", {{"Host", "dev.example"}});
  EXPECT_FALSE(ws.connected());
}

TEST(InstallLogsFromEvents, EachEventTypeAndTheLimit) {
  std::vector<oj> events = {
      {{"type", "install_started"}, {"data", {{"label", "Git"}, {"command", "apt-get install -y git"}}}},
      {{"type", "install_log"}, {"data", {{"line", "Reading package lists..."}}}},
      {{"type", "stdin_request"}, {"data", {{"prompt", "Continue? [y/n]"}}}},
      {{"type", "batch_phase_started"}, {"data", oj::object()}},
      {{"type", "install_failed"}, {"data", {{"error", "exit 100"}}}},
      {{"type", "install_completed"}, {"data", oj::object()}},
      {{"type", "cancelled"}, {"data", {{"message", "stopped"}}}},
  };
  const oj logs = _install_logs_from_cached_events(events);
  const oj expected = oj::array({
      {{"ts", nullptr}, {"status", "running"}, {"description", "Git"}, {"command", "apt-get install -y git"}},
      {{"ts", nullptr}, {"status", "running"}, {"message", "Reading package lists..."}},
      {{"ts", nullptr}, {"status", "running"}, {"description", "安装开始"}, {"command", nullptr}},
      {{"ts", nullptr}, {"status", "install_failed"}, {"message", "exit 100"}},
      {{"ts", nullptr}, {"status", "success"}, {"message", "install_completed"}},
      {{"ts", nullptr}, {"status", "cancelled"}, {"message", "stopped"}},
  });
  EXPECT_EQ(logs, expected);
  // The runtime install task shows the input requests too.
  oj with_prompts = expected;
  const oj prompt = {{"ts", nullptr}, {"status", "stdin_request"}, {"kind", "stdin_request"},
                     {"prompt", "Continue? [y/n]"}, {"message", "Continue? [y/n]"}};
  with_prompts.insert(with_prompts.begin() + 2, prompt);
  EXPECT_EQ(_install_logs_from_cached_events(events, true), with_prompts);
  const oj bare = _install_logs_from_cached_events({{{"type", "stdin_request"}, {"data", oj::object()}}, oj("text")}, true);
  EXPECT_EQ(bare, oj::array({{{"ts", nullptr}, {"status", "stdin_request"}, {"kind", "stdin_request"},
                              {"prompt", "安装进程需要输入"}, {"message", "安装进程需要输入"}}}));

  std::vector<oj> many;
  for (int i = 0; i < 100; ++i) many.push_back({{"type", "install_log"}, {"data", {{"line", std::to_string(i)}}}});
  const oj kept = _install_logs_from_cached_events(many);
  ASSERT_EQ(kept.size(), INSTALL_LOGS_FROM_EVENTS_LIMIT);
  EXPECT_EQ(kept.front()["message"], "20");
  EXPECT_EQ(kept.back()["message"], "99");
}

}  // namespace
}  // namespace quorvanel::install_routes
