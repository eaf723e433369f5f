// The mount table and the built-in start-up steps: the routers in their order with their
// guards, the application's routes in the table's order, the route table log of the shell,
// the sockets "/ws/tasks" and "/ws/{project_id}" told apart, and the step tables.
#include "backend/app/router_mounts.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <sstream>
#include <thread>

#include "backend/foundation/settings/config.h"
#include "backend/app/app_shell.h"
#include "backend/app/startup_sequence.h"
#include "backend/http/route_lookup.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/foundation/remote/tap_service.h"
#include "backend/projects/task_queue_service.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/loopback_socket.h"
#include "backend/utils/time_format.h"
#include "tests/support/app_server.h"
#include "tests/support/build_paths.h"
#include "tests/support/fake_agent.h"
#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

namespace quorvanel::router_mounts {
namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds the mount table, the built application and the step registry against expectations that are
// either written out as literals or worked out again here by simpler code. The route tests build
// each entry's router, join prefix and path, and compare the result with what the application
// registered, logged or matched. The start-up tests clear the step registry before they register
// the built-in steps, because registry, settings and services are shared by the whole process.
// make_app() turns off both logging set-up and built-in steps, so a test that needs either
// arranges it itself before it makes the application.
class MountTest : public ::testing::Test {
 protected:
  // Keeps DEPLOYMENT_MODE unset while the fixture lives, so a value inherited from the shell that
  // runs the tests cannot reach the application.
  MountTest() : mode_guard_("DEPLOYMENT_MODE", std::nullopt) {}

  // The caller owns the application and has to keep it alive longer than any AppServer made from
  // it; the tests get this by declaring the app first. With the built-in steps off, a served
  // application runs the steps the test registered itself.
  std::unique_ptr<http::App> make_app() {
    return app_shell::create_app({.setup_logging = false, .register_builtin_steps = false, .files_dir = files_.path()});
  }

  // Lives as long as the fixture, so an application local to a test body is destroyed before its
  // folder is removed. The folder starts empty; the path matching test puts a front end into it.
  qvtest::TempDir files_;
  qvtest::EnvGuard mode_guard_;
};

// There is no default case, so a compiler with switch warnings on points at an enumerator that was
// added without a name. Such a guard prints as "?" until then, which cannot equal a row of the
// expected table.
const char* guard_name(MountGuard guard) {
  switch (guard) {
    case MountGuard::read: return "read";
    case MountGuard::operate: return "operate";
    case MountGuard::none: return "none";
    case MountGuard::open: return "open";
  }
  return "?";
}

// Each entry becomes one string, so a difference shows up as a readable row. Adding, moving or
// re-guarding a router in the table needs the same change in this list.
TEST_F(MountTest, TheTableListsTheRoutersInTheirOrderWithTheirGuards) {
  std::vector<std::string> table;
  // The prefix stands in quotes so that an empty one stays visible: the analytics entry gives
  // "analytics.router read '/api/analytics'", while most rows end in ''.
  for (const MountEntry& entry : mount_table())
    table.push_back(std::string(entry.module) + "." + entry.object + " " + guard_name(entry.guard) + " '" + entry.prefix + "'");
  EXPECT_EQ(table, (std::vector<std::string>{
                       "runtime.router read ''",
                       "runtime.ws_router open ''",
                       "runtime_capability.router read ''",
                       "runtime_capability.install_router read ''",
                       "runtime_session.router read ''",
                       "runtime_session.job_router read ''",
                       "runtime_routes.router read ''",
                       "build.router read ''",
                       "signing.router read ''",
                       "skills.router read ''",
                       "project_skills.router read ''",
                       "project_mcp.router read ''",
                       "ecosystem.router read ''",
                       "prompts.router read ''",
                       "logs.router read ''",
                       "logs.global_router read ''",
                       "project_config.router read ''",
                       "project_control.router operate ''",
                       "features.router read ''",
                       "system.router none ''",
                       "diagnostics.router read ''",
                       "codex_tools.router read ''",
                       "deliberation.router read ''",
                       "enhanced_mode.router read ''",
                       "tap.router read ''",
                       "plan_routes.router read ''",
                       "install.router read ''",
                       "install.ws_router open ''",
                       "runtime_operations.router read ''",
                       "cli.router none ''",
                       "project_query.router read ''",
                       "products.router read ''",
                       "image_cache.router read ''",
                       "image_generation.router read ''",
                       "project_creation.router operate ''",
                       "analytics.router read '/api/analytics'",
                       "testing.router read ''",
                       "testing_chat.router read ''",
                       "testing.ws_router open ''",
                       "testing_groups.router read ''",
                       "uat.router read ''",
                       "uat_chat.router read ''",
                       "uat.ws_router open ''",
                       "bugs.router read ''",
                       "issues.router read ''",
                       "providers.router none ''",
                       "config.router none ''",
                       "remote_access.router none '/api/remote-access'",
                       "git.router read ''",
                       "git_branch.router read ''",
                       "oauth.router none ''",
                       "oauth.callback_router open ''",
                       "files.router read ''",
                       "markdown_preview.router none ''",
                       "errors.router read ''",
                       "task_queue.ws_router open ''",
                       "chat_gateway.ws_router open ''",
                       "auth.router none ''",
                       "team.router none ''",
                       "audit.router none ''",
                       "updates.router read ''",
                       "memory.router read ''",
                       "chat_presets.router read ''",
                       "document_registry.router read ''",
                       "window_documents.router read ''",
                       "bridge.main_router open ''",
                       "bridge.skill_router open ''",
                       "bridge.help_router open ''",
                       "bridge.wellknown_router open ''",
                       "products.status_router read ''",
                       "task_queue.router read ''",
                   }));
}

// Every route of the application before the shell's own ones comes from the table, entry by
// entry in its order.
TEST_F(MountTest, TheApplicationMountsExactlyTheTableInItsOrder) {
  // Worked out from freshly built routers and not from the application, so the comparison covers
  // the prefix joining and the order of mounting.
  std::vector<std::string> expected;
  for (const MountEntry& entry : mount_table()) {
    // The router needs a name of its own: if routes() hands out a reference, looping over
    // entry.build().routes() would read from a temporary that is already destroyed.
    const http::Router router = entry.build();
    for (const auto& route : router.routes()) expected.push_back(entry.prefix + route.path);
  }
  auto app = make_app();
  std::vector<std::string> mounted;
  for (const auto& route : app->route_table()) mounted.push_back(route.path);
  // Has to come before the resize, which would otherwise pad a short list with empty strings. The
  // resize then cuts off the routes the shell adds after the table's.
  ASSERT_GE(mounted.size(), expected.size());
  mounted.resize(expected.size());
  EXPECT_EQ(mounted, expected);
  // Gives the index of a path's first route. A path that is not there gives expected.size(), one
  // past the last index, so a missing specific socket also fails the "comes before" checks below.
  auto at = [&](const std::string& path) { return std::find(expected.begin(), expected.end(), path) - expected.begin(); };
  // "{project_id}" takes any single segment, "tasks" included. As the first match wins, the
  // reverse order would send the task box's clients to the push socket.
  EXPECT_LT(at("/ws/tasks"), at("/ws/{project_id}"));
  EXPECT_LT(at("/ws/testing-chat/{project_id}"), at("/ws/{project_id}")) << "the push socket is the gateway's last";
  EXPECT_EQ(expected.back(), "/api/tasks/{task_id}/actions/{action_id}") << "the task box routes come last";
}

// Rebuilds the logged block from the table and compares it line by line with the block cut out of
// app.log. The order is fixed: log folder, then logging, then the application, because the routes
// are logged while it is created.
TEST_F(MountTest, TheRouteTableLogListsTheMountedHttpRoutes) {
  qvtest::TempDir logs;
  qvtest::EnvGuard dir("KELVORY_DESKTOP_LOG_DIR", logs.path().string());
  logger_config::setup_logging({.console = false});
  auto app = make_app();
  logger_config::reset_logging_for_tests();

  // The block is framed by two rules of 60 equals signs; the title follows the first rule, and the
  // second one is added after the last route.
  std::vector<std::string> expected{std::string(60, '='), "已注册的路由:"};
  for (const MountEntry& entry : mount_table()) {
    const http::Router router = entry.build();
    for (const auto& route : router.routes()) {
      // Socket and static file routes are not part of the logged table, and the last loop of this
      // test confirms that no "/ws/" path slipped in.
      if (route.kind != http::RouteDef::Kind::http) continue;
      std::string methods;
      // The first method gets just its quotes, each later one a comma before them: GET and POST on
      // "/x" come out as "  ['GET', 'POST'] /x".
      for (const auto& m : route.methods) methods += (methods.empty() ? "'" : ", '") + m + "'";
      expected.push_back("  [" + methods + "] " + entry.prefix + route.path);
    }
  }
  expected.push_back(std::string(60, '='));
  std::vector<std::string> logged;
  std::istringstream lines(qvtest::read_file(logs / "app.log"));
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    // Keeps the lines of the logger "main"; the message itself begins right after the first "]: ".
    if (line.find(" main [") == std::string::npos) continue;
    std::string message = line.substr(line.find("]: ") + 3);
    // A rule both opens and closes the block. The first one is stored and sets inside, the lines
    // after it are stored because inside is set, and the second is stored and clears it, so later
    // lines of the same logger stay out.
    const bool rule = message == std::string(60, '=');
    if (rule || inside) logged.push_back(message);
    if (rule) inside = !inside;
  }
  EXPECT_EQ(logged, expected);
  // Two lists that are equal but nearly empty would satisfy the comparison as well; the lower
  // bound rules that out.
  EXPECT_GT(expected.size(), 60u);
  for (const auto& line : logged) EXPECT_EQ(line.find("/ws/"), std::string::npos) << line;
}

// The task box socket is matched before the push socket's free segment; the chat sockets and
// the push socket each answer their own paths.
TEST_F(MountTest, SocketsOfTheShellReachTheirOwnHandlers) {
  auto app = make_app();
  // Declared after the application it serves, so it is destroyed first.
  qvtest::AppServer server(*app);
  qvtest::WsClient tasks(server.port(), "/ws/tasks");
  ASSERT_TRUE(tasks.connected());
  // The first message tells which handler took the connection: the task box opens with a snapshot,
  // the push socket below with a status.
  EXPECT_EQ(tasks.receive_text().value_or(""), R"({"type":"snapshot","tasks":[]})");
  qvtest::WsClient push(server.port(), "/ws/p1");
  ASSERT_TRUE(push.connected());
  EXPECT_EQ(push.receive_text().value_or(""), R"({"type":"status","data":"idle"})");
  // Sent to a project that is called "tasks". Had the push socket taken "/ws/tasks" with that word
  // as its project id, the first client would receive this event.
  orchestrator()._emit("tasks", ojson{{"type", "progress"}, {"data", {{"n", 1}}}});
  orchestrator()._emit("p1", ojson{{"type", "progress"}, {"data", {{"n", 2}}}});
  EXPECT_EQ(push.receive_text().value_or(""), R"({"type":"progress","data":{"n":2}})");
  // Checked after the push client has received the later event, then given another 200 ms, so the
  // silence is not just a matter of reading too early.
  EXPECT_FALSE(tasks.receive_text(std::chrono::milliseconds(200)).has_value()) << "the task box socket follows no project";
  qvtest::WsClient chat(server.port(), "/ws/assistant/p1");
  ASSERT_TRUE(chat.connected());
  // The path has one segment more than the push pattern, so the push socket cannot match it. The
  // answer about a project that does not exist comes from the chat handler, which shows the
  // connection got there.
  EXPECT_EQ(chat.receive_text().value_or(""), R"({"type":"error","data":"项目不存在"})");
  // The same path connected above; with a Host header that names another machine the handshake is
  // refused.
  qvtest::WsClient remote(server.port(), "/ws/p1", {{"Host", "dev.example"}});
  EXPECT_FALSE(remote.connected());
}

// The precedence rule written out plainly: the first route (registration order) of the
// request's kind whose pattern matches and that takes the method; else the methods of the
// first route whose pattern matches.
http::RouteMatch first_route_in_order(const std::vector<http::RouteDef>& routes, std::string_view method,
                                      std::string_view path, bool websocket) {
  http::RouteMatch out;
  const http::RouteDef* first_path_match = nullptr;
  for (const auto& r : routes) {
    // Routes of the other kind are passed over before their pattern is looked at, so a socket
    // route never adds to a refused method and an HTTP route never answers a handshake.
    if ((r.kind == http::RouteDef::Kind::websocket) != websocket) continue;
    // A new map for each route, so that captures of a pattern that was tried earlier cannot end up
    // in the result.
    std::map<std::string, std::string> params;
    if (!r.pattern.match(path, params)) continue;
    // Sockets, static file routes and routes without a method list take every method. The loop
    // below adds the listed ones, and HEAD wherever GET is listed.
    bool takes = websocket || r.kind == http::RouteDef::Kind::static_files || r.methods.empty();
    for (const auto& m : r.methods) takes = takes || m == method || (method == "HEAD" && m == "GET");
    if (takes) {
      out.result = http::RouteMatch::Result::found;
      // Points into the caller's vector, so the result is valid only as long as that vector is
      // neither changed nor destroyed.
      out.route = &r;
      out.params = std::move(params);
      return out;
    }
    // Only the first is kept, and the search goes on, since a later route may still take the
    // method. If "/x/{id}" with GET comes before "/x/new" with POST, a POST to "/x/new" is found
    // at the second route, while a DELETE is refused with GET as the allowed method.
    if (!first_path_match) first_path_match = &r;
  }
  if (first_path_match) {
    out.result = http::RouteMatch::Result::method_not_allowed;
    out.allowed = first_path_match->methods;
  }
  return out;
}

// Splits at each slash and keeps empty pieces, so joining with "/" gives the text back:
// "/ws/tasks" becomes "", "ws", "tasks", and "/a/" becomes "", "a", "". An empty text gives one
// empty piece.
std::vector<std::string> path_segments(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t slash = text.find('/', start);
    out.emplace_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// A pattern segment with its parameters replaced: `value` for the one at `segment`, "p1" for
// the others ("a/b" for a path parameter).
std::string fill_pattern(const std::vector<std::string>& segments, size_t segment, const std::string& value) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    const std::string& s = segments[i];
    // A segment may mix literal text and parameters; the text around the braces is copied, so
    // "{name}.json" becomes "p1.json". Each "{" needs its "}" within the same segment.
    for (size_t pos = 0; pos < s.size();) {
      size_t open = s.find('{', pos);
      if (open == std::string::npos) {
        out += s.substr(pos);
        break;
      }
      out += s.substr(pos, open - pos);
      size_t close = s.find('}', open);
      // The view runs from the opening brace up to, but not including, the closing one, so for
      // "{full_path:path}" it ends in ":path".
      bool rest = std::string_view(s).substr(open, close - open).ends_with(":path");
      // The chosen segment takes the value even if it is a path parameter. For "/x/{id}" with
      // segment 2 and "new" the result is "/x/new"; with segment 3, which no index reaches, it is
      // "/x/p1".
      out += i == segment ? value : rest ? "a/b" : "p1";
      pos = close + 1;
    }
  }
  return out;
}

// Every shipped route, the shell's own and the front end's included, is matched as the first
// matching route in registration order: for paths made from each pattern, with its free
// segments given the literal words of the routes beside it (so that "/x/{id}" meets "/x/new"),
// with a trailing slash and one more segment, for every method and for socket handshakes.
TEST_F(MountTest, EveryShippedPathIsMatchedByTheFirstMatchingRouteInOrder) {
  // Both files have to exist before the application is made: the test relies on the front end's
  // catch-all being the last route.
  qvtest::write_file(files_ / "frontend/dist/index.html", "<p>");
  qvtest::write_file(files_ / "frontend/dist/assets/app.js", "js");
  auto app = make_app();
  // Must stay a reference. The matches are compared by the address of their route, so a copy of
  // the vector would make every found route differ.
  const auto& routes = app->routes().routes();
  ASSERT_EQ(routes.back().path, "/{full_path:path}");
  std::vector<std::vector<std::string>> patterns;
  for (const auto& r : routes) patterns.push_back(path_segments(r.pattern.text()));

  std::set<std::string> paths;
  for (const auto& segments : patterns) {
    paths.insert(fill_pattern(segments, segments.size(), ""));
    for (size_t d = 0; d < segments.size(); ++d) {
      if (segments[d].find('{') == std::string::npos) continue;
      for (const auto& other : patterns) {
        // Passes over patterns that are too short, or have a parameter or nothing at this place,
        // as they offer no literal word to try.
        if (other.size() <= d || other[d].find('{') != std::string::npos || other[d].empty()) continue;
        // Only words from routes with the same beginning are of use. The segments before this one
        // are compared as written, parameter names included; the length check above keeps the
        // comparison inside the other pattern.
        if (!std::equal(segments.begin(), segments.begin() + d, other.begin())) continue;
        paths.insert(fill_pattern(segments, d, other[d]));
      }
    }
  }
  std::vector<std::string> probes;
  for (const auto& p : paths) {
    probes.push_back(p);
    probes.push_back(p + "/");
    probes.push_back(p + "/extra");
  }
  probes.push_back("/");
  probes.push_back("");
  // Each path gives three probes and two are added by hand, so this asks for at least as many
  // distinct paths as there are routes.
  ASSERT_GT(probes.size(), routes.size() * 3);

  const char* methods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  size_t found = 0, refused = 0;
  for (const auto& path : probes) {
    for (bool websocket : {false, true}) {
      for (const char* method : methods) {
        // A WebSocket handshake over HTTP/1.1 is a GET request, so the other methods are tried for
        // plain requests only.
        if (websocket && std::string_view(method) != "GET") continue;
        http::RouteMatch expected = first_route_in_order(routes, method, path, websocket);
        http::RouteMatch got = http::find_route(*app, method, path, websocket);
        ASSERT_EQ(got.result, expected.result) << method << " " << path << (websocket ? " (socket)" : "");
        auto name = [](const http::RouteDef* r) { return r ? r->path : std::string("(none)"); };
        // Compares pointers, which also tells apart two routes that share a path but differ in
        // their methods. The assertion ends the test at the first difference and names both
        // routes.
        ASSERT_EQ(got.route, expected.route) << method << " " << path << " took " << name(got.route)
                                             << " instead of " << name(expected.route);
        ASSERT_EQ(got.params, expected.params) << method << " " << path;
        ASSERT_EQ(got.allowed, expected.allowed) << method << " " << path;
        found += got.result == http::RouteMatch::Result::found;
        refused += got.result == http::RouteMatch::Result::method_not_allowed;
      }
    }
  }
  // Shows that the loop really reached both outcomes: more matches than probes, and at least one
  // refused method. Agreement on "not found" alone would prove little.
  EXPECT_GT(found, probes.size());
  EXPECT_GT(refused, 0u);
}

// Fixes names and order of both step lists, so a new or moved step needs a change here. The
// registry is emptied first, as steps left from an earlier registration would be listed too.
TEST(StartupTables, TheBuiltInStepsInTheirOrder) {
  startup_sequence::clear_registered_steps();
  startup_sequence::register_builtin_steps();
  EXPECT_EQ(startup_sequence::startup_step_names(),
            (std::vector<std::string>{"agent_leftovers", "stale_temp_files", "agent_store_migrations", "task_box",
                                      "stale_runtime_tasks", "port_index", "issue_scheduler", "log_cleanup", "update_service",
                                      "update_recovery", "runtime_providers",
                                      "cli_env", "build_pipelines", "model_catalogue", "tap"}));
  // The shutdown has its own order and is not the start-up reversed: issue_scheduler is seventh at
  // start-up but the first to stop, while tap is last in both lists. Some steps, such as builds,
  // exist on this side only.
  EXPECT_EQ(startup_sequence::shutdown_step_names(), (std::vector<std::string>{"issue_scheduler", "update_service", "memory_extractions", "model_catalogue", "cli_tasks", "builds", "runtime_flow_sessions", "device_watcher", "bridge_chat", "window_runners", "codex_tasks", "agent_trees", "deliberation_sessions", "trace_writer", "tap"}));
}

// The capture switch follows the setting at start-up: on when enabled, off when the entry is
// missing or false.
TEST(StartupTables, TheCaptureSwitchFollowsTheSetting) {
  struct Case {
    const char* name;
    nlohmann::json tap;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"enabled", {{"enabled", true}, {"proxy_port", 18080}}, true},
      {"disabled", {{"enabled", false}}, false},
      {"no entry", nlohmann::json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config().modify([&](ConfigSettings& s) { s.tap = c.tap; });
    // Puts the switch on the opposite side first, so a step that leaves it alone fails in every
    // case.
    tap_service().set_enabled(!c.enabled);
    startup_sequence::clear_registered_steps();
    startup_sequence::register_builtin_steps();
    http::block_on(startup_sequence::run_startup_steps());
    EXPECT_EQ(tap_service().is_enabled(), c.enabled);
  }
}

// With the switch on, the proxy starts with the stored ports and the shutdown ends it (it is
// its last step); a proxy that cannot start is only a warning and the start-up goes on.
TEST(StartupTables, TheCaptureProxyStartsWithTheBackendAndEndsWithItsShutdown) {
  const std::string fake_bin = (qvtest::binary_dir() / "tests" / "fixtures" / "fake_tap" / "bin").string();
  // Port 0 lets the system choose. Both sockets are open at the same time, so the two numbers
  // differ, and the end of the block closes them to free the ports for the proxy.
  int proxy = 0, viewer = 0;
  {
    LoopbackSocket a(0), b(0);
    proxy = a.port();
    viewer = b.port();
  }
  config().modify([&](ConfigSettings& s) {
    s.tap = {{"enabled", true}, {"proxy_port", proxy}, {"viewer_port", viewer}};
  });
  startup_sequence::clear_registered_steps();
  startup_sequence::register_builtin_steps();
  {
    // The folder of the fake tool goes in front, so it is found before an installed one. The old
    // PATH returns at the end of the block, while the proxy keeps running.
    qvtest::EnvGuard path("PATH", fake_bin + ":" + std::getenv("PATH"));
    http::block_on(startup_sequence::run_startup_steps());
  }
  ASSERT_TRUE(tap_service().is_running());
  // Taken while the proxy runs, because the check after the shutdown needs it to show that the
  // process itself is gone and not just the service's record of it.
  const int pid = *tap_service().pid();
  EXPECT_EQ(tap_service().get_proxy_url(), "http://127.0.0.1:" + std::to_string(proxy));
  http::block_on(startup_sequence::run_shutdown_steps());
  EXPECT_FALSE(tap_service().is_running());
  EXPECT_TRUE(qvtest::process_gone_within(pid, 5s));

  // Starts after the first run, so the exact comparison below sees the warnings of the second run
  // only.
  qvtest::LogCapture main_log("main");
  // Just the system folders are left, so the fake tool can no longer be found. The steps
  // registered above are then run a second time.
  qvtest::EnvGuard path("PATH", "/usr/bin:/bin");
  http::block_on(startup_sequence::run_startup_steps());
  // The failed start leaves the switch on: it reflects the setting, not whether a proxy is
  // running.
  EXPECT_TRUE(tap_service().is_enabled());
  EXPECT_FALSE(tap_service().is_running());
  EXPECT_EQ(main_log.at(spdlog::level::warn),
            std::vector<std::string>{"Tap 自动启动失败: claude-tap 未安装，请运行: pip install claude-tap"});
}

// The retention clean-up runs on the pool once the server started, and nobody waits for it.
TEST_F(MountTest, TraceDayFoldersPastTheRetentionGoAfterTheStart) {
  qvtest::TempDir logs;
  qvtest::EnvGuard log_dir("KELVORY_DESKTOP_LOG_DIR", logs.path().string());
  const auto now = std::chrono::system_clock::now();
  // Names a day folder by its UTC date. The time is read once above, so day(9) means the same
  // folder in every call, even if midnight passes during the test.
  auto day = [&](int back) { return logs.path() / "traces" / format_utc(now - std::chrono::hours(24 * back), "%Y-%m-%d"); };
  qvtest::write_file(day(9) / "req-old.jsonl", "{}\n");
  qvtest::write_file(day(1) / "req-new.jsonl", "{}\n");
  // Registered before the server starts, which is when the steps run; make_app() itself adds none.
  startup_sequence::clear_registered_steps();
  startup_sequence::register_builtin_steps();
  auto app = make_app();
  qvtest::AppServer server(*app);
  // Nothing signals the end of the clean-up, so the folder is polled every 10 ms, for about a
  // minute at most.
  for (int i = 0; i < 6000 && fs::exists(day(9)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(day(9)));
  EXPECT_TRUE(fs::exists(day(1) / "req-new.jsonl"));
}

// The tool lookup of the start-up (it may start npm) runs on the pool: the server answers
// while npm still runs.
TEST_F(MountTest, ReadinessDoesNotWaitForTheToolLookup) {
  qvtest::TempDir bin;
  const fs::path started = bin / "npm-pid", release = bin / "npm-release";
  // This npm writes its process id to a ".part" file and renames it, so the test never reads a
  // half-written number. It then stays alive until the release file appears.
  qvtest::write_file(bin / "npm", "#!/bin/sh\necho $$ > '" + started.string() + ".part'\nmv '" + started.string() +
                                      ".part' '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
                                      "' ]; do sleep 0.05; done\n");
  fs::permissions(bin / "npm", fs::perms::owner_all);
  // The script's folder comes first so that its npm is the one found; the system folders stay
  // because the script itself needs mv and sleep.
  qvtest::EnvGuard path("PATH", bin.path().string() + ":/usr/bin:/bin");
  qvtest::EnvGuard cli("CLAUDE_CLI_PATH", std::nullopt);
  startup_sequence::clear_registered_steps();
  startup_sequence::register_builtin_steps();
  auto app = make_app();
  qvtest::AppServer server(*app);
  EXPECT_EQ(qvtest::http_get(server.port(), "/readyz").status, 200);
  for (int i = 0; i < 6000 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started)) << "the lookup never started npm";
  const pid_t npm = std::stoi(qvtest::read_file(started));
  // Signal 0 delivers nothing and only asks whether the process exists. As npm cannot end by
  // itself before the release, a living process shows that "/readyz" answered during the lookup.
  EXPECT_EQ(::kill(npm, 0), 0) << "readiness waited for the lookup (npm ended by its time-out)";
  // Ends the script's loop before the server and the folders are taken down.
  qvtest::write_file(release, "");
}

// Two tasks are left open but one is counted: the runtime_install task is a runtime task, the
// dev_execution task is not, and counting both would log 2.
TEST(StartupTables, StaleRuntimeTasksAreCountedInTheLog) {
  task_queue().create_or_get_task({.project_id = "p1", .project_name = "x", .type = "runtime_install"});
  task_queue().create_or_get_task({.project_id = "p1", .project_name = "x", .type = "dev_execution"});
  qvtest::LogCapture log("main");
  startup_sequence::clear_registered_steps();
  startup_sequence::register_builtin_steps();
  http::block_on(startup_sequence::run_startup_steps());
  auto info = log.at(spdlog::level::info);
  EXPECT_NE(std::find(info.begin(), info.end(), "marked 1 stale runtime task(s) after backend restart"), info.end());
}

}  // namespace
}  // namespace quorvanel::router_mounts
