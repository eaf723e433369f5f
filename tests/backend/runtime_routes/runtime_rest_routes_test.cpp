// The runtime REST routes, the operation routes and the route execution over HTTP on
// 127.0.0.1, with the fake docker as the Compose client and a fake runtime provider for the
// routes of a hand-written run plan: status with and without Docker, logs, stop (also with
// volumes), build logs, the query checks, simulators off macOS; an operation read and
// cancelled; routes listed, refused, and one executed whose session is listed and stopped.
#include "backend/runtime_routes/runtime_rest_routes.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "backend/http/app.h"
#include "backend/runtime/provider_registry.h"
#include "backend/runtime/runtime_operations.h"
#include "backend/runtime/session_registry.h"
#include "backend/runtime_routes/route_execution_routes.h"
#include "backend/runtime_routes/runtime_operation_routes.h"
#include "backend/runtime_routes/runtime_service_flows.h"
#include "tests/backend/runtime/fake_docker.h"
#include "tests/backend/runtime/fake_runtime_provider.h"
#include "tests/backend/runtime_routes/runtime_test_routes.h"
#include "tests/support/app_server.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/shipped_app.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class RuntimeRestRoutesTest : public FakeDockerTest {
 protected:
  void SetUp() override {
    FakeDockerTest::SetUp();
    // Beside the shipped routes, the test's own session stops on the server's loop.
    server_ = std::make_unique<qvtest::ShippedServer>([](http::App& app) {
      qvtest::take_peer_from_header(app, "x-test-peer");
      app.include_router(qvtest::runtime_test_routes());
    });
    dir_ = compose_project("shop", "services:\n  web:\n    image: nginx\n  db:\n    image: postgres\n");
    write_registry({{"p1", {{"name", "shop"}, {"path", dir_.string()}}},
                    {"p2", {{"name", "gone"}, {"path", (tmp_ / "missing").string()}}}});
    qvtest::write_file(state_ / "ps.out", "{\"Service\":\"web\",\"Name\":\"shop-web-1\",\"State\":\"running\"}\n");
  }
  void TearDown() override {
    qvtest::http_request(server_->port(), "POST", "/test/flow-sessions/stop");
    server_.reset();
    FakeDockerTest::TearDown();
  }
  qvtest::HttpResponse get(const std::string& target) { return qvtest::http_get(server_->port(), target); }
  qvtest::HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    return qvtest::http_request(server_->port(), method, target, {{"content-type", "application/json"}}, body);
  }
  static json body(const qvtest::HttpResponse& r) { return json::parse(r.body); }
  static std::string detail(const qvtest::HttpResponse& r) {
    json b = body(r);
    return b["detail"].is_string() ? b["detail"].get<std::string>() : b["detail"].dump();
  }
  void write_plan(const json& plan) {
    qvtest::write_file(dir_ / ".kelvory" / "runtime" / "import-run-plan.json", plan.dump(2));
  }

  std::unique_ptr<qvtest::ShippedServer> server_;
  fs::path dir_;
};

TEST_F(RuntimeRestRoutesTest, StatusWithDockerListsContainersAndWithoutItSaysSo) {
  write_allocation(dir_, {{"frontend", base_ + 1}});
  auto present = get("/api/runtime/status?project_id=p1");
  ASSERT_EQ(present.status, 200) << present.body;
  json answer = body(present);
  EXPECT_EQ(answer["projectId"], "p1");
  EXPECT_EQ(answer["projectName"], "shop");
  EXPECT_EQ(answer["dockerInstalled"], true);
  EXPECT_EQ(answer["dockerVersion"], "Docker version 24.0.7, build afdd53b");
  EXPECT_EQ(answer["configStatus"], nullptr);
  EXPECT_EQ(answer["runtimePorts"], json({{"frontend", base_ + 1}}));
  EXPECT_EQ(answer["hasDocker"], true);
  ASSERT_TRUE(answer["containers"].is_array()) << answer.dump();
  EXPECT_FALSE(answer.contains("systemInfo"));

  set_docker_search({.path = (tmp_ / "empty").string(), .candidates = std::vector<std::string>{}});
  auto missing = get("/api/runtime/status?project_id=p1");
  ASSERT_EQ(missing.status, 200);
  answer = body(missing);
  EXPECT_EQ(answer["dockerInstalled"], false);
  EXPECT_EQ(answer["hasDocker"], false);
  EXPECT_EQ(answer["containers"], json::array());
  EXPECT_EQ(answer["message"], "Docker 未安装，请先安装 Docker");
  EXPECT_EQ(answer["systemInfo"]["os"], "Linux");
}

TEST_F(RuntimeRestRoutesTest, QueriesAndProjectsAreChecked) {
  struct Case {
    std::string method, target;
    int status;
    std::string detail;  // "" when only the status matters
  };
  const std::vector<Case> cases = {
      {"GET", "/api/runtime/status", 422, ""},
      {"GET", "/api/runtime/status?project_id=nope", 404, "项目不存在"},
      {"GET", "/api/runtime/status?project_id=p2", 404, "项目路径不存在"},
      {"GET", "/api/runtime/logs?project_id=p1&tail=0", 422, ""},
      {"GET", "/api/runtime/logs?project_id=p1&tail=1001", 422, ""},
      {"GET", "/api/runtime/logs?project_id=p2", 404, "项目路径不存在"},
      {"POST", "/api/runtime/stop?project_id=nope", 404, "项目不存在"},
      {"GET", "/api/runtime/build-log?project_id=p1&index=-1", 422, ""},
      {"GET", "/api/runtime/build-log?project_id=nope", 404, "项目不存在"},
      {"GET", "/api/runtime/preflight?project_id=nope", 404, "项目不存在"},
      {"GET", "/api/runtime/ios/simulators/available-devices", 400, "iOS 模拟器管理仅支持 macOS"},
      {"POST", "/api/runtime/ios/simulators/create", 400, "iOS 模拟器管理仅支持 macOS"},
      {"DELETE", "/api/runtime/ios/simulators/ABC", 400, "iOS 模拟器管理仅支持 macOS"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    if (!c.detail.empty()) EXPECT_EQ(detail(r), c.detail) << c.target;
  }
}

TEST_F(RuntimeRestRoutesTest, LogsStopAndBuildLogs) {
  auto logs = get("/api/runtime/logs?project_id=p1&container=web&tail=5");
  ASSERT_EQ(logs.status, 200) << logs.body;
  EXPECT_EQ(body(logs), json({{"success", true}, {"logs", "web | hello\n"}}));
  EXPECT_EQ(calls(" logs").size(), 1u);
  qvtest::write_file(state_ / "logs.err", "no such service\n");
  auto failed_logs = get("/api/runtime/logs?project_id=p1");
  EXPECT_EQ(failed_logs.status, 500);
  EXPECT_EQ(detail(failed_logs), "获取日志失败: no such service\n");

  // Named services are stopped, volumes kept even when asked to remove them; without names
  // the whole project goes down with its volumes.
  auto stop = call("POST", "/api/runtime/stop?project_id=p1", R"({"services": ["web"], "remove_volumes": true})");
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(body(stop)["success"], true);
  ASSERT_EQ(calls(" stop").size(), 1u);
  EXPECT_NE(calls(" stop")[0].find("stop -- web"), std::string::npos);
  EXPECT_TRUE(calls(" down").empty());
  ASSERT_EQ(call("POST", "/api/runtime/stop?project_id=p1", R"({"remove_volumes": true})").status, 200);
  EXPECT_NE(calls(" down")[0].find("down -v --remove-orphans"), std::string::npos);
  ASSERT_EQ(call("POST", "/api/runtime/stop?project_id=p1").status, 200);
  EXPECT_EQ(calls(" stop").size(), 2u);
  qvtest::write_file(state_ / "stop.err", "permission denied\n");
  auto refused = call("POST", "/api/runtime/stop?project_id=p1");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(detail(refused), "停止失败: permission denied\n");
  EXPECT_EQ(call("POST", "/api/runtime/stop?project_id=p1", R"({"services": ["nope"]})").status, 500);

  auto none = get("/api/runtime/build-log?project_id=p1");
  EXPECT_EQ(body(none), json({{"success", true}, {"log", "暂无日志"}, {"index", 0}, {"total", 0}, {"logs", json::array()}}));
  for (const char* stamp : {"20250101T000000", "20250102T000000", "20250103T000000"})
    qvtest::write_file(dir_ / ".kelvory" / ("docker-build-" + std::string(stamp) + ".log"), std::string("log ") + stamp);
  qvtest::write_file(dir_ / ".kelvory" / "other.log", "not a build log");
  json second = body(get("/api/runtime/build-log?project_id=p1&index=1"));
  EXPECT_EQ(second["log"], "log 20250102T000000");
  EXPECT_EQ(second["index"], 1);
  EXPECT_EQ(second["total"], 3);
  EXPECT_EQ(second["logs"][0], json({{"index", 0}, {"name", "docker-build-20250103T000000.log"}, {"timestamp", "20250103T000000"}}));
  json beyond = body(get("/api/runtime/build-log?project_id=p1&index=7"));
  EXPECT_EQ(beyond["index"], 0);
  EXPECT_EQ(beyond["log"], "log 20250103T000000");
}

// A build log entry, or the data folder holding it, that is a link out of the project: its
// text reaches no caller, local or remote with a read token; the answer is the refusal.
TEST_F(RuntimeRestRoutesTest, ABuildLogLinkedOutOfTheProjectIsRefusedToEveryCaller) {
  const fs::path outside = tmp_ / "outside";
  const std::string secret = "-----BEGIN OPENSSH PRIVATE KEY----- outside text";
  qvtest::write_file(outside / "id_ed25519", secret);
  qvtest::write_file(outside / "docker-build-20250109T000000.log", secret);
  const std::string read_token = qvtest::issue_bridge_token("reader", "read");
  const std::vector<std::pair<std::string, qvtest::HeaderList>> callers = {
      {"local", {}}, {"read token", {{"x-test-peer", "192.0.2.7"}, {"Authorization", "Bearer " + read_token}}}};
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const fs::path data = dir_ / ".kelvory";
  const std::vector<Case> cases = {
      {"the log entry links to a key file",
       [&] {
         qvtest::write_file(data / "docker-build-20250101T000000.log", "log inside");
         fs::create_symlink(outside / "id_ed25519", data / "docker-build-20250109T000000.log");
       }},
      {"the log entry is a dangling link",
       [&] {
         fs::create_directories(data);
         fs::create_symlink(outside / "gone", data / "docker-build-20250109T000000.log");
       }},
      {"the data folder links out", [&] { fs::create_symlink(outside, data); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(data);
    c.make();
    for (const auto& [who, headers] : callers) {
      auto r = qvtest::http_get(server_->port(), "/api/runtime/build-log?project_id=p1", headers);
      EXPECT_EQ(r.status, 409) << c.name << ", " << who << ": " << r.body;
      EXPECT_EQ(r.body.find("outside text"), std::string::npos) << c.name << ", " << who;
    }
  }
  EXPECT_EQ(qvtest::read_file(outside / "id_ed25519"), secret);
  // A link that stays inside the project is followed.
  fs::remove_all(data);
  qvtest::write_file(dir_ / "logs" / "build.log", "log inside");
  qvtest::write_file(data / "keep.txt", "");
  fs::create_symlink(dir_ / "logs" / "build.log", data / "docker-build-20250101T000000.log");
  EXPECT_EQ(body(get("/api/runtime/build-log?project_id=p1"))["log"], "log inside");
}

TEST_F(RuntimeRestRoutesTest, AnOperationIsReadCancelledAndRefusedOnceFinished) {
  RuntimeOperation running = runtime_operations().create("p1", "session_run_artifact", "phone-1");
  runtime_operations().update(running.id, "running", "运行中");
  RuntimeOperation finished = runtime_operations().create("p1", "session_build_artifact");
  runtime_operations().complete(finished.id);

  json status = body(get("/api/runtime/task-status?project_id=p1"));
  EXPECT_EQ(status["is_running"], true);
  ASSERT_EQ(status["active_operations"].size(), 1u);
  EXPECT_EQ(status["active_operations"][0]["operation_id"], running.id);
  EXPECT_EQ(status["action"], "");

  for (int round = 0; round < 2; ++round) {
    auto cancel = call("POST", "/api/runtime/operations/" + running.id + "/cancel");
    ASSERT_EQ(cancel.status, 200) << cancel.body;
    EXPECT_EQ(body(cancel)["status"], "cancel_requested");
    EXPECT_EQ(body(cancel)["message"], "正在取消");
    EXPECT_EQ(body(cancel)["cancelled"], true);
  }
  auto refused = call("POST", "/api/runtime/operations/" + finished.id + "/cancel");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(detail(refused), "operation 不存在或不可取消");
  auto read = get("/api/runtime/operations/" + finished.id);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(body(read)["status"], "completed");
  EXPECT_EQ(detail(get("/api/runtime/operations/nope")), "operation 不存在");
  EXPECT_EQ(call("POST", "/api/runtime/operations/nope/cancel").status, 404);
}

class RouteExecutionTest : public RuntimeRestRoutesTest {
 protected:
  void SetUp() override {
    RuntimeRestRoutesTest::SetUp();
    provider_ = std::make_shared<qvtest::FakeRuntimeProvider>("fake-board");
    runtime_provider_registry().register_provider("fake-board", provider_, true);
    write_plan({{"status", "confirmed"},
                {"default_entrypoint", "board"},
                {"routes", json::array({{{"id", "board"}, {"provider", "fake-board"}, {"build_config", {{"baud", 115200}}}},
                                         {{"id", "phys"}, {"provider", "fake-board"}, {"target_policy", "physical_required"}},
                                         {{"id", "native"}, {"provider", "native"}},
                                         {{"id", "bare"}}})}});
  }
  qvtest::HttpResponse execute(const std::string& route, const std::string& body = "") {
    return call("POST", "/api/runtime/p1/routes/" + route + "/execute", body);
  }

  std::shared_ptr<qvtest::FakeRuntimeProvider> provider_;
};

TEST_F(RouteExecutionTest, RoutesAreListedAndLookupsRefused) {
  json listed = body(get("/api/runtime/p1/routes"));
  EXPECT_EQ(listed["status"], "confirmed");
  EXPECT_EQ(listed["default_route"], "board");
  EXPECT_EQ(listed["routes"].size(), 4u);
  EXPECT_EQ(detail(execute("bare")), "Route 缺少 provider 字段");
  EXPECT_EQ(execute("bare").status, 422);
  EXPECT_EQ(detail(execute("missing")), "Route 'missing' 不存在");
  EXPECT_EQ(detail(call("POST", "/api/runtime/nope/routes/board/execute")), "项目不存在");
  fs::remove(dir_ / ".kelvory" / "runtime" / "import-run-plan.json");
  EXPECT_EQ(body(get("/api/runtime/p1/routes")), json({{"routes", json::array()}, {"status", "no_config"}}));
  auto no_plan = execute("board");
  EXPECT_EQ(no_plan.status, 404);
  EXPECT_EQ(detail(no_plan), "项目无运行配置");
}

TEST_F(RouteExecutionTest, BlockedAndFailedExecutionsSayWhy) {
  provider_->targets = {qvtest::fake_target("b1", "fake-board", "physical", false)};
  struct Case {
    const char* name;
    std::string route, body;
    std::string status, message;
    json blocking;
  };
  const std::vector<Case> cases = {
      {"unregistered provider", "native", "", "env_blocked", "Provider 'native' 未注册或不可用",
       json::array({{{"label", "缺少 native 运行时支持"}, {"action", "install_provider"}}})},
      {"unknown target", "board", R"({"target_id": "zz"})", "env_blocked", "指定设备 'zz' 未找到",
       json::array({{{"label", "设备未连接"}, {"action", "detect_device"}}})},
      {"physical target required", "phys", "", "env_blocked", "需要物理设备但未检测到",
       json::array({{{"label", "未检测到设备"}, {"action", "detect_device"}}})},
      {"unknown action", "board", R"({"action": "dance"})", "error", "未知 action: dance", json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = execute(c.route, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body(r)["status"], c.status);
    EXPECT_EQ(body(r)["message"], c.message);
    EXPECT_EQ(body(r)["blocking_items"], c.blocking);
  }
  EXPECT_TRUE(provider_->sessions_for.empty()) << "nothing was created";

  provider_->capability.ready = false;
  provider_->capability.missing = {RuntimeDependency{.id = "tool-x", .label = "Tool X", .required = true, .installed = false}};
  json blocked = body(execute("board"));
  EXPECT_EQ(blocked["message"], "运行环境未就绪");
  EXPECT_EQ(blocked["blocking_items"], json::array({{{"label", "Tool X"}, {"action", "install_dependency"}, {"dependency_id", "tool-x"}}}));
  provider_->capability.ready = true;

  // An unhealthy start answers its logs and gives back what it took.
  provider_->healthy = false;
  json flash = body(execute("board"));
  EXPECT_EQ(flash["status"], "flash_failed");
  EXPECT_EQ(flash["message"], "app exited");
  EXPECT_EQ(flash["logs"], json::array({"booted"}));
  EXPECT_EQ(provider_->stops, 1);
  EXPECT_TRUE(get_session_registry().list_by_project("p1").empty());
}

TEST_F(RouteExecutionTest, AnExecutedRouteRunsAsARegisteredSessionThatIsStopped) {
  // No target at all: the default one of the kind.
  auto r = execute("board");
  ASSERT_EQ(r.status, 200) << r.body;
  json answer = body(r);
  EXPECT_EQ(answer["status"], "running");
  EXPECT_EQ(answer["message"], "运行中");
  EXPECT_EQ(answer["target_id"], "fake-board-default");
  ASSERT_EQ(provider_->sessions_for, std::vector<std::string>{"fake-board-default"});
  EXPECT_EQ(provider_->specs[0].build_config, json({{"baud", 115200}, {"project_id", "p1"}}));

  auto listed = get_session_registry().list_by_project("p1");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, answer["session_id"]);
  EXPECT_EQ(listed[0].provider_kind, "fake-board");
  EXPECT_EQ(listed[0].state, SessionState::kRunning);

  // The shutdown stops it and takes it out of the registry.
  ASSERT_EQ(call("POST", "/test/flow-sessions/stop").status, 200);
  EXPECT_EQ(provider_->stops, 1);
  EXPECT_TRUE(get_session_registry().list_by_project("p1").empty());
}

}  // namespace
}  // namespace quorvanel
