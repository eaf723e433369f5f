// The application shell over real sockets: readiness states, health, the front-end rules, the
// cross-origin rule by deployment mode, the start-up frame and the route table log.
#include "backend/app/app_shell.h"

#include "backend/foundation/settings/config.h"

#include <algorithm>
#include <csignal>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/utils/logger_config.h"
#include "backend/app/router_mounts.h"
#include "backend/app/startup_sequence.h"
#include "backend/utils/pcre_pattern.h"
#include "backend/utils/worker_pool.h"
#include "tests/support/app_server.h"
#include "tests/support/fresh_home.h"
#include "tests/support/http_client.h"
#include "tests/support/test_support.h"

namespace quorvanel::app_shell {
namespace {

using namespace std::chrono_literals;
using qvtest::http_get;

class ShellTest : public ::testing::Test {
 protected:
  ShellTest()
      : mode_guard_("DEPLOYMENT_MODE", std::nullopt),
        version_guard_("APP_VERSION", std::nullopt),
        web_guard_("CLOUD_WEB_URL", std::nullopt) {}

  // The shell with our own steps and a front end in `files_`.
  std::unique_ptr<http::App> make_app() {
    return create_app({.setup_logging = false, .register_builtin_steps = false, .files_dir = files_.path()});
  }

  void write_front_end() {
    qvtest::write_file(files_ / "frontend/dist/index.html", "<html>index</html>");
    qvtest::write_file(files_ / "frontend/dist/assets/app.js", "js();");
    qvtest::write_file(files_ / "frontend/dist/robots.txt", "User-agent: *");
    qvtest::write_file(files_ / "secret.txt", "outside the front end");
    std::filesystem::create_symlink(files_ / "secret.txt", files_ / "frontend/dist/link.txt");
  }

  const std::filesystem::path home_ = qvtest::home();
  qvtest::TempDir files_;
  qvtest::EnvGuard mode_guard_, version_guard_, web_guard_;
};

TEST_F(ShellTest, DegradedCountsOnlyUnhealthyStates) {
  auto checks = [](const char* startup, const char* scheduler) {
    nlohmann::ordered_json c;
    c["startup"] = startup;
    c["routes"] = "ok";
    c["issue_scheduler"] = scheduler;
    c["config"] = "ok";
    return c;
  };
  EXPECT_TRUE(degraded(checks("booting", "pending")));
  EXPECT_FALSE(degraded(checks("warming", "running")));
  EXPECT_FALSE(degraded(checks("ready", "running")));
  EXPECT_TRUE(degraded(checks("ready", "pending")));
  EXPECT_TRUE(degraded(checks("shutting_down", "running")));
}

TEST_F(ShellTest, StartupFrameReadinessAndShutdownFrame) {
  std::vector<std::string> seen;  // loop thread only
  startup_sequence::register_startup_step("first", [&]() -> http::Task<void> {
    seen.push_back("first: " + boot_checks()["startup"].get<std::string>() + (backend_ready() ? " ready" : " not ready"));
    co_await http::sleep_for(10ms);
    co_return;
  });
  startup_sequence::register_startup_step("scheduler", [&]() -> http::Task<void> {
    set_boot_check("issue_scheduler", "running");
    co_return;
  });
  startup_sequence::register_shutdown_step("failing", []() -> http::Task<void> {
    throw std::runtime_error("step failed");
    co_return;
  });
  startup_sequence::register_shutdown_step("last", [&]() -> http::Task<void> {
    seen.push_back("shutdown: " + boot_checks()["startup"].get<std::string>() + (backend_ready() ? " ready" : " not ready"));
    co_return;
  });
  auto app = make_app();
  {
    qvtest::AppServer server(*app);
    std::string body = http_get(server.port(), "/readyz").body;
    EXPECT_EQ(body.substr(0, body.find(",\"ts\"")),
              R"({"status":"ready","degraded":false,"checks":{"startup":"ready","routes":"ok","issue_scheduler":"running","config":"ok"})");
    auto ready = nlohmann::json::parse(body);
    EXPECT_TRUE(Pattern(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)").full_match(ready["ts"].get<std::string>()));
    auto healthz = http_get(server.port(), "/healthz");
    EXPECT_EQ(healthz.body.substr(0, 27), R"({"status":"ok","degraded":f)");
    EXPECT_EQ(server.stop(), 0);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first: warming not ready", "shutdown: shutting_down not ready"}));
}

TEST_F(ShellTest, FailedStartupStepNeverListens) {
  startup_sequence::register_startup_step("broken", []() -> http::Task<void> {
    throw std::runtime_error("cannot start");
    co_return;
  });
  auto app = make_app();
  http::ServeOptions opts;
  opts.listen_fd = qvtest::bind_loopback();
  EXPECT_EQ(http::serve(*app, opts), 1);
  EXPECT_FALSE(backend_ready());
}

TEST_F(ShellTest, StopSignalStepsRunBeforeShutdown) {
  std::vector<std::string> seen;
  startup_sequence::register_stop_signal_step("kill children", [&](int signo) {
    seen.push_back("signal " + std::to_string(signo));
  });
  startup_sequence::register_shutdown_step("after", [&]() -> http::Task<void> {
    seen.push_back("shutdown");
    co_return;
  });
  auto app = make_app();
  http::ServeOptions opts;
  opts.listen_fd = qvtest::bind_loopback();
  opts.on_listening = [](int) { ::kill(::getpid(), SIGINT); };
  EXPECT_EQ(http::serve(*app, opts), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"signal " + std::to_string(SIGINT), "shutdown"}));
}

TEST_F(ShellTest, HealthSamplesOffTheLoopAndReportsTheDataFolder) {
  auto app = make_app();
  // Holds a worker until the test lets go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  app->routes().get("/hold", [released](http::Request&) {
    released.wait();
    return http::Response::text("held");
  });
  qvtest::AppServer server(*app);

  // Every worker held: the probes wait for one, and the loop still answers /healthz.
  const size_t workers = worker_pool().size();
  std::vector<std::future<qvtest::HttpResponse>> holds;
  for (size_t i = 0; i < workers; ++i)
    holds.push_back(std::async(std::launch::async, [&] { return http_get(server.port(), "/hold"); }));
  for (int i = 0; i < 6000 && worker_pool().running() < workers; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(worker_pool().running(), workers);
  std::vector<std::future<qvtest::HttpResponse>> probes;
  for (int i = 0; i < 3; ++i)
    probes.push_back(std::async(std::launch::async, [&] { return http_get(server.port(), "/health"); }));
  for (int i = 0; i < 6000 && worker_pool().queued() < probes.size(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(worker_pool().queued(), probes.size());
  EXPECT_EQ(http_get(server.port(), "/healthz").status, 200);
  for (auto& f : probes) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "a probe ran on the loop";
  release.set_value();
  for (auto& f : holds) EXPECT_EQ(f.get().status, 200);
  for (auto& f : probes) {
    auto r = f.get();
    EXPECT_EQ(r.status, 200);
    auto j = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "timestamp", "system", "data_dir_writable"}));
    EXPECT_EQ(j["status"], "ok");
    EXPECT_TRUE(j["data_dir_writable"].get<bool>());
    for (const char* figure : {"cpu_percent", "memory_percent", "disk_percent"}) {
      double v = j["system"][figure].get<double>();
      EXPECT_GE(v, 0.0);
      EXPECT_LE(v, 100.0);
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(home_ / ".kelvory"))
    EXPECT_NE(e.path().filename().string().rfind(".health_check", 0), 0u) << "probe file left behind";

  // A data folder that cannot be written (here: a file in its place, which stops root too).
  std::filesystem::remove_all(home_ / ".kelvory");
  qvtest::write_file(home_ / ".kelvory", "not a folder");
  auto r = http_get(server.port(), "/health");
  EXPECT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["status"], "degraded");
  EXPECT_FALSE(j["data_dir_writable"].get<bool>());
}

TEST_F(ShellTest, FrontEndFilesFallbackAndVersionHeader) {
  write_front_end();
  qvtest::EnvGuard version("APP_VERSION", " 9.9.9 ");
  auto app = make_app();
  qvtest::AppServer server(*app);
  int port = server.port();

  struct Case {
    const char* target;
    const char* body;
    const char* cache;
  };
  const char* no_cache = "no-cache, no-store, must-revalidate";
  const Case cases[] = {
      {"/", "<html>index</html>", no_cache},
      {"/projects/p1/settings", "<html>index</html>", no_cache},
      {"/robots.txt", "User-agent: *", no_cache},
      {"/../secret.txt", "<html>index</html>", no_cache},
      {"/%2e%2e/secret.txt", "<html>index</html>", no_cache},
      {"/..%2fsecret.txt", "<html>index</html>", no_cache},
      {"/link.txt", "<html>index</html>", no_cache},  // a link out of the folder
      {"/api", "<html>index</html>", no_cache},
      {"/assets/app.js", "js();", "public, max-age=31536000, immutable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = http_get(port, c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("cache-control"), c.cache);
    EXPECT_EQ(r.header("x-quorvanel-frontend-version"), "9.9.9");
    bool uncached = std::string(c.cache) == no_cache;
    EXPECT_EQ(r.header("pragma"), uncached ? "no-cache" : "");
    EXPECT_EQ(r.header("expires"), uncached ? "0" : "");
  }
  EXPECT_EQ(http_get(port, "/index.html").header("content-type"), "text/html; charset=utf-8");
  for (const char* target : {"/api/unknown", "/ws/unknown/x"}) {
    auto r = http_get(port, target);
    EXPECT_EQ(r.body, R"({"error":"Not found"})");
    EXPECT_FALSE(r.has_header("x-quorvanel-frontend-version"));
  }
  EXPECT_EQ(http_get(port, "/assets/missing.js").status, 404);

  std::filesystem::remove(files_ / "frontend/dist/index.html");
  EXPECT_EQ(http_get(port, "/some/route").body, R"({"error":"Not found"})");
}

TEST_F(ShellTest, NoFrontEndFolderLeavesTheFrameworkAnswers) {
  auto app = make_app();
  qvtest::AppServer server(*app);
  auto r = http_get(server.port(), "/api/unknown");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
}

TEST_F(ShellTest, FrontEndVersionSources) {
  EXPECT_EQ(frontend_version(files_.path()), "dev");
  qvtest::write_file(files_ / "version.txt", " 2.0.1\n");
  EXPECT_EQ(frontend_version(files_.path()), "2.0.1");
  qvtest::EnvGuard blank("APP_VERSION", "   ");
  EXPECT_EQ(frontend_version(files_.path()), "2.0.1");
  qvtest::EnvGuard set("APP_VERSION", "3.0.0");
  EXPECT_EQ(frontend_version(files_.path()), "3.0.0");
}

TEST_F(ShellTest, CrossOriginRuleByDeploymentMode) {
  const std::vector<std::string> local = {"http://localhost:33000", "http://127.0.0.1:33000", "quorvanel://localhost",
                                          "http://quorvanel.localhost"};
  EXPECT_EQ(allowed_origins(DeploymentMode::Standalone), local);
  EXPECT_EQ(allowed_origins(DeploymentMode::Local), local);
  EXPECT_EQ(allowed_origins(DeploymentMode::Cloud), local);
  {
    qvtest::EnvGuard web("CLOUD_WEB_URL", "https://App.Example.com:443/workspace?x=1");
    reset_deployment_for_tests();
    auto cloud = allowed_origins(DeploymentMode::Cloud);
    EXPECT_EQ(cloud.back(), "https://app.example.com");
    EXPECT_EQ(allowed_origins(DeploymentMode::Local), local);  // only the cloud mode adds it
  }
  EXPECT_EQ(origin_of("http://localhost:8080/x"), "http://localhost:8080");
  EXPECT_EQ(origin_of("not a url"), "");

  qvtest::EnvGuard mode("DEPLOYMENT_MODE", "cloud");
  qvtest::EnvGuard web("CLOUD_WEB_URL", "https://web.example");
  reset_deployment_for_tests();
  auto app = make_app();
  qvtest::AppServer server(*app);
  auto preflight = [&](const char* origin) {
    return qvtest::http_request(server.port(), "OPTIONS", "/readyz",
                                {{"Origin", origin}, {"Access-Control-Request-Method", "GET"}});
  };
  for (const char* origin : {"quorvanel://localhost", "http://quorvanel.localhost", "https://web.example"}) {
    SCOPED_TRACE(origin);
    auto r = preflight(origin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("access-control-allow-origin"), origin);
    EXPECT_EQ(r.header("access-control-allow-credentials"), "true");
  }
  EXPECT_EQ(preflight("https://evil.example").status, 400);
  auto simple = http_get(server.port(), "/healthz", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(simple.status, 200);
  EXPECT_FALSE(simple.has_header("access-control-allow-origin"));
}

TEST_F(ShellTest, InvalidDeploymentModeStopsTheLoad) {
  qvtest::EnvGuard mode("DEPLOYMENT_MODE", "production");
  reset_deployment_for_tests();
  EXPECT_THROW(make_app(), DeploymentModeError);
}

TEST_F(ShellTest, MountedRoutersCarryTheirAccessGuard) {
  http::App app;
  http::Router guarded, open;
  guarded.get("/api/guarded", [](http::Request&) { return http::Response::text("ok"); });
  open.get("/api/open", [](http::Request&) { return http::Response::text("ok"); });
  router_mounts::mount(app, guarded, router_mounts::MountGuard::read);
  router_mounts::mount(app, open, router_mounts::MountGuard::open, "/v");
  http::Router local;
  local.get("/api/local", [](http::Request&) { return http::Response::text("ok"); });
  router_mounts::mount(app, local, router_mounts::MountGuard::none);
  qvtest::AppServer server(app);
  struct Case {
    const char* target;
    qvtest::HeaderList headers;
    int status;
  } cases[] = {
      {"/api/guarded", {}, 200},
      {"/api/guarded", {{"Origin", "http://localhost:33000"}}, 200},
      {"/api/guarded", {{"Origin", "https://evil.example"}}, 403},
      {"/api/guarded", {{"Origin", "https://evil.example"}, {"Authorization", "Bearer vdr_x"}}, 401},
      {"/v/api/open", {{"Origin", "https://evil.example"}}, 200},
      {"/api/local", {}, 200},
      {"/api/local", {{"Origin", "quorvanel://localhost"}}, 200},
      {"/api/local", {{"Origin", "https://evil.example"}}, 403},
      {"/api/local", {{"Host", "rebind.example"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = http_get(server.port(), c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["detail"], "Requires Videru token or localhost access");
    }
  }
}

TEST_F(ShellTest, WorkspaceFileRoutersAreMounted) {
  auto app = make_app();
  std::set<std::string> paths;
  for (const auto& route : app->route_table()) paths.insert(route.path);
  for (const char* p : {"/api/projects/{project_id}/documents/scan", "/api/projects/{project_id}/documents/{doc_id}/preview",
                        "/api/image-cache/upload", "/api/image-cache/{cache_id}", "/api/image-generation/config",
                        "/api/image-generation/test"}) {
    EXPECT_TRUE(paths.count(p)) << p;
  }
  qvtest::AppServer server(*app);
  auto r = http_get(server.port(), "/api/projects/nope/documents");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(nlohmann::json::parse(r.body)["detail"], "项目不存在");
  // The router-level guard: a page of another origin is no local caller.
  EXPECT_EQ(http_get(server.port(), "/api/image-generation/config", {{"Origin", "https://evil.example"}}).status, 403);
}

TEST_F(ShellTest, AgentWorkspaceRoutersAreMountedInOrder) {
  auto app = make_app();
  std::vector<std::string> paths;
  for (const auto& route : app->route_table()) paths.push_back(route.path);
  auto position = [&](const std::string& p) {
    auto it = std::find(paths.begin(), paths.end(), p);
    EXPECT_NE(it, paths.end()) << p;
    return it - paths.begin();
  };
  // The global skills, the project skills, the MCP and global agent routes, the ecosystem.
  const auto skills = position("/api/skills/create/{task_id}");
  EXPECT_LT(position("/api/skills"), skills);
  const auto project_skills = position("/api/projects/{project_id}/skills/{skill_name}/export");
  EXPECT_GT(position("/api/projects/{project_id}/skills"), skills);
  const auto mcp = position("/api/mcp/health/{server_name}");
  EXPECT_GT(mcp, project_skills);
  for (const char* p : {"/api/projects/{project_id}/mcp", "/api/mcp/global/{server_name}", "/api/global-agent-residuals",
                        "/api/global-agent/export"})
    EXPECT_GT(position(p), mcp) << p;
  const auto ecosystem = position("/api/projects/{project_id}/ecosystem/status");
  EXPECT_GT(ecosystem, position("/api/global-agent/export"));
  EXPECT_LT(ecosystem, position("/api/projects/{project_id}/documents/scan"));
  qvtest::AppServer server(*app);
  auto r = http_get(server.port(), "/api/projects/nope/ecosystem/status");
  EXPECT_EQ(r.status, 404);
  r = http_get(server.port(), "/api/projects/nope/skills");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(nlohmann::json::parse(r.body)["detail"], "项目不存在");
  EXPECT_EQ(http_get(server.port(), "/api/mcp/templates", {{"Origin", "https://evil.example"}}).status, 403);
  EXPECT_EQ(http_get(server.port(), "/api/skills", {{"Origin", "https://evil.example"}}).status, 403);
}

TEST_F(ShellTest, RouteTableLogListsHttpRoutesOnly) {
  qvtest::TempDir logs;
  qvtest::EnvGuard dir("KELVORY_DESKTOP_LOG_DIR", logs.path().string());
  logger_config::setup_logging({.console = false});
  http::App app;
  http::Router r;
  r.get("/api/projects", [](http::Request&) { return http::Response::text(""); });
  r.route({"GET", "POST"}, "/api/projects/{project_id}/files", [](http::Request&) { return http::Response::text(""); });
  r.websocket("/ws/tasks", [](http::WebSocket) -> http::Task<void> { co_return; });
  app.include_router(r, {.prefix = "/v"});
  router_mounts::log_route_table(app);
  logger_config::reset_logging_for_tests();

  std::string text = qvtest::read_file(logs / "app.log");
  std::vector<std::string> messages;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" main [") == std::string::npos) continue;
    messages.push_back(line.substr(line.find("]: ") + 3));
  }
  const std::string rule(60, '=');
  EXPECT_EQ(messages, (std::vector<std::string>{rule, "已注册的路由:", "  ['GET'] /v/api/projects",
                                                "  ['GET', 'POST'] /v/api/projects/{project_id}/files", rule}));
}

TEST_F(ShellTest, ChatPresetAndWindowDocumentRoutersAreMounted) {
  auto app = make_app();
  std::vector<std::string> paths;
  for (const auto& route : app->route_table()) paths.push_back(route.path);
  auto position = [&](const std::string& p) {
    auto it = std::find(paths.begin(), paths.end(), p);
    EXPECT_NE(it, paths.end()) << p;
    return it - paths.begin();
  };
  // The chat presets before the document registry, the window documents after it.
  const auto documents = position("/api/projects/{project_id}/documents/scan");
  EXPECT_LT(position("/api/projects/{project_id}/chat-presets/{preset_id}"), documents);
  EXPECT_GT(position("/api/projects/{project_id}/window-documents"), documents);
  EXPECT_GT(position("/api/projects/{project_id}/window-documents/validation/manual-accept"), documents);
  qvtest::AppServer server(*app);
  auto r = http_get(server.port(), "/api/projects/nope/chat-presets");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(nlohmann::json::parse(r.body)["detail"], "项目不存在");
  EXPECT_EQ(http_get(server.port(), "/api/projects/nope/window-documents?module=qa&window_id=w",
                     {{"Origin", "https://evil.example"}}).status, 403);
}

}  // namespace
}  // namespace quorvanel::app_shell
