// The local rule on the application as it ships: every /api route, every socket and /preview
// refuse a request from a page of another site (its Origin) and from a page that rebinds its own
// host name to 127.0.0.1 (its Host), the OAuth callback and the bridge's token-free discovery
// routes excepted; the desktop's own pages are served.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/app/app_shell.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/requests/trace_service.h"
#include "backend/utils/logger_config.h"
#include "tests/support/app_server.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

// A route pattern with each parameter filled in ("{id}" -> "p1", "{name:path}" -> "a/b.md").
std::string concrete_path(const std::string& pattern) {
  return qvtest::fill_route_pattern(pattern, [](std::string_view param) -> std::string {
    return param.ends_with(":path") ? "a/b.md" : "p1";
  });
}

// The routes a page of any site may reach: the git platform's redirect, and the bridge's
// token-free health probe, skill listing and discovery files.
bool open_by_design(const std::string& pattern) {
  static const std::set<std::string> open = {
      "/api/oauth/{platform}/callback",       "/api/integrations/videru/v1/health",
      "/api/integrations/videru/v1/skills",   "/api/integrations/videru/skill/SKILL.md",
      "/api/integrations/videru/help",
  };
  return open.count(pattern) > 0;
}

bool held_to_the_local_rule(const http::RouteInfo& route) {
  return route.path.starts_with("/api/") || route.path.starts_with("/preview/") || route.path.starts_with("/ws/");
}

class LocalRuleTest : public ::testing::Test {
 protected:
  LocalRuleTest() : mode_guard_("DEPLOYMENT_MODE", std::nullopt), web_guard_("CLOUD_WEB_URL", std::nullopt) {
    app_ = app_shell::create_app({.setup_logging = false, .register_builtin_steps = false, .files_dir = files_.path()});
    server_ = std::make_unique<qvtest::AppServer>(*app_);
  }

  std::string own_host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  qvtest::HttpResponse call(const std::string& method, const std::string& target, qvtest::HeaderList headers,
                            bool websocket = false) const {
    headers.emplace_back("Content-Type", "application/json");
    if (websocket) {
      headers.emplace_back("Upgrade", "websocket");
      headers.emplace_back("Connection", "Upgrade");
      headers.emplace_back("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
      headers.emplace_back("Sec-WebSocket-Version", "13");
    }
    const bool with_body = method == "POST" || method == "PUT" || method == "PATCH";
    return qvtest::http_request(server_->port(), method, target, headers, with_body ? "{}" : "");
  }

  qvtest::TempDir files_;
  qvtest::EnvGuard mode_guard_, web_guard_;
  std::unique_ptr<http::App> app_;
  std::unique_ptr<qvtest::AppServer> server_;
};

// Every route of the mount table under a foreign Origin and under a rebinding Host: refused
// before its handler runs (403 from the local rule; 401 from a bridge route, which wants a
// token from every caller).
TEST_F(LocalRuleTest, EveryApiRouteSocketAndPreviewRefusesAForeignOriginAndAForeignHost) {
  const qvtest::HeaderList variants[] = {
      {{"Origin", "https://evil.example"}},
      {{"Host", "evil.example:" + std::to_string(server_->port())}},
      {{"Host", "evil.example"}, {"Origin", "http://evil.example"}},
      {{"Origin", "null"}},
  };
  int checked = 0;
  for (const auto& route : app_->route_table()) {
    if (!held_to_the_local_rule(route) || open_by_design(route.path)) continue;
    const bool websocket = route.kind == http::RouteDef::Kind::websocket;
    std::vector<std::string> methods = route.methods;
    if (methods.empty() || websocket) methods = {"GET"};
    for (const std::string& method : methods) {
      for (const auto& headers : variants) {
        const std::string label =
            method + " " + route.path + " " + headers.front().first + ": " + headers.front().second;
        const auto r = call(method, concrete_path(route.path), headers, websocket);
        EXPECT_TRUE(r.status == 403 || r.status == 401)
            << label << " answered " << r.status << " " << r.body.substr(0, 200);
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 2000);
}

// The desktop's pages (the web view's origin, the development server, the backend's own
// address) and tools that send no Origin reach the routers that used to be mounted without a
// guard; the same requests from a rebinding page are refused.
TEST_F(LocalRuleTest, FormerlyOpenRoutersServeTheDesktopAndRefuseOtherPages) {
  struct Case {
    const char* method;
    const char* target;
  };
  const Case cases[] = {
      {"GET", "/api/runtime-check/quick"},
      {"GET", "/api/projects/p1/cli-status"},
      {"GET", "/api/provider-schemas"},
      {"GET", "/api/provider-instances"},
      {"GET", "/api/fallback-groups"},
      {"GET", "/api/config"},
      {"GET", "/api/config/deployment"},
      {"GET", "/api/proxy"},
      {"GET", "/api/remote-access/status"},
      {"GET", "/api/remote-access/peers"},
      {"GET", "/api/oauth/connections"},
      {"GET", "/api/oauth/ssh-keys"},
      {"GET", "/api/oauth/github/app-config"},
      {"GET", "/api/oauth/github/auth-url"},
      {"GET", "/api/auth/status"},
      {"GET", "/api/projects/p1/audit/reports"},
      {"POST", "/api/system/frontend-error"},
      {"GET", "/preview/static/missing.js"},
  };
  const std::string port = std::to_string(server_->port());
  const qvtest::HeaderList served[] = {
      {},
      {{"Origin", "quorvanel://localhost"}},
      {{"Origin", "http://localhost:33000"}},
      {{"Origin", "http://127.0.0.1:" + port}},
  };
  const qvtest::HeaderList refused[] = {
      {{"Origin", "https://evil.example"}},
      {{"Host", "rebind.example:" + port}},
  };
  for (const Case& c : cases) {
    for (const auto& headers : served) {
      const auto r = call(c.method, c.target, headers);
      EXPECT_TRUE(r.status != 401 && r.status != 403 && r.status != 405)
          << c.method << " " << c.target << " " << (headers.empty() ? "no Origin" : headers.front().second) << ": "
          << r.status << " " << r.body.substr(0, 200);
    }
    for (const auto& headers : refused) {
      const auto r = call(c.method, c.target, headers);
      EXPECT_EQ(r.status, 403) << c.method << " " << c.target << " " << headers.front().second;
      EXPECT_NE(r.body.find("Requires Videru token or localhost access"), std::string::npos) << r.body;
    }
  }
}

// A project's files through /preview: its own page reads them, a rebinding page reads nothing,
// not even its .env.
TEST_F(LocalRuleTest, PreviewRefusesARebindingHost) {
  qvtest::TempDir project;
  qvtest::write_file(project / ".env", "API_KEY=sk-secret");
  qvtest::write_file(project / "docs/readme.md", "# hello");
  qvtest::write_file(qvtest::home() / ".kelvory/projects.json",
                     R"({"p1": {"name": "p1", "path": ")" + project.path().string() + R"("}})");
  const std::string rebinding = "rebind.example:" + std::to_string(server_->port());
  for (const char* target : {"/preview/raw/p1/project/.env", "/preview/raw/p1/project/docs/readme.md",
                             "/preview/p1/project/.env", "/preview/markdown/p1/project/docs/readme.md"}) {
    SCOPED_TRACE(target);
    const auto refused = call("GET", target, {{"Host", rebinding}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body.find("sk-secret"), std::string::npos);
    EXPECT_EQ(refused.body.find("hello"), std::string::npos);
  }
  const auto own = call("GET", "/preview/raw/p1/project/docs/readme.md", {});
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_NE(own.body.find("# hello"), std::string::npos);
}

// A remote caller with a bridge token still reaches a router held to the local rule alone
// (the token stands in for the rule); without one it is refused.
TEST_F(LocalRuleTest, ABridgeTokenStandsInForTheLocalRule) {
  qvtest::take_peer_from_header(*app_, "x-test-peer");
  const std::string reader = qvtest::issue_bridge_token("reader", "read");
  const auto anonymous = call("GET", "/api/remote-access/status", {{"x-test-peer", "192.0.2.7"}});
  EXPECT_EQ(anonymous.status, 401);
  const auto with_token =
      call("GET", "/api/remote-access/status", {{"x-test-peer", "192.0.2.7"}, {"Authorization", "Bearer " + reader}});
  EXPECT_EQ(with_token.status, 200) << with_token.body;
  const auto garbage =
      call("GET", "/api/remote-access/status", {{"x-test-peer", "192.0.2.7"}, {"Authorization", "Bearer vdr_nothing"}});
  EXPECT_EQ(garbage.status, 401);
}

// A front-end error report's text stays on its own line of app.log: a line feed in it cannot
// forge an entry of its own.
TEST_F(LocalRuleTest, AClientsLogMessageCannotStartALineOfItsOwn) {
  qvtest::TempDir logs;
  qvtest::EnvGuard dir("KELVORY_DESKTOP_LOG_DIR", logs.path().string());
  logger_config::setup_logging({.console = false});
  const std::string forged = "2026-01-01 00:00:00 [INFO] main [-/-/-/-/-/-/-/-]: forged";
  const nlohmann::json report = {{"message", "boom\n" + forged + "\r\n\x1b[2J"}, {"url", "http://x/\ny"}};
  const auto r = qvtest::http_request(server_->port(), "POST", "/api/system/frontend-error",
                                      {{"Content-Type", "application/json"}}, report.dump());
  logger_config::reset_logging_for_tests();
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string text = qvtest::read_file(logs / "app.log");
  const auto line_start = text.find("frontend_error trace_id=");
  ASSERT_NE(line_start, std::string::npos) << text;
  const std::string line = text.substr(line_start, text.find('\n', line_start) - line_start);
  EXPECT_NE(line.find("message=boom\\n" + forged + "\\r\\n\\x1b[2J"), std::string::npos) << line;
  EXPECT_NE(line.find("url=http://x/\\ny"), std::string::npos) << line;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
    EXPECT_NE(text.compare(at + 1, 10, "2026-01-01"), 0) << "a line forged by the client:\n" << text;
}

// The shared prompts are the system prompt of every project's agents: from afar only a
// dangerous token replaces one, an operate token is refused.
TEST_F(LocalRuleTest, ARemoteOperateTokenCannotReplaceASharedPrompt) {
  qvtest::TempDir project, resources;
  qvtest::EnvGuard resources_env("KELVORY_RESOURCES_PATH", resources.path().string());
  qvtest::write_file(resources / "prompts/coder.md", "coder\n");
  qvtest::write_file(qvtest::home() / ".kelvory/projects.json",
                     R"({"p1": {"name": "p1", "path": ")" + project.path().string() + R"("}})");
  qvtest::take_peer_from_header(*app_, "x-test-peer");
  auto save = [&](const std::string& token) {
    return call("POST", "/api/projects/p1/prompts/coder",
                {{"x-test-peer", "192.0.2.7"}, {"Authorization", "Bearer " + token}});
  };
  const auto operate = save(qvtest::issue_bridge_token("op", "operate"));
  EXPECT_EQ(operate.status, 403) << operate.body;
  EXPECT_NE(operate.body.find("requires 'dangerous'"), std::string::npos) << operate.body;
  EXPECT_EQ(qvtest::read_file(resources / "prompts/coder.md"), "coder\n");
  EXPECT_EQ(save(qvtest::issue_bridge_token("dg", "dangerous")).status, 422) << "past the guard: the body is read";
}

// Traces: a request the guard refuses writes no trace file (any page could send them by the
// hundred thousand); the day keeps a count of them instead. Served requests keep their trace,
// within the day's bound of files.
TEST_F(LocalRuleTest, RefusedRequestsLeaveNoTraceFileAndADaysTracesStayBounded) {
  qvtest::TempDir logs;
  qvtest::EnvGuard log_dir("KELVORY_DESKTOP_LOG_DIR", logs.path().string());
  const fs::path traces = logs / "traces";
  auto trace_files = [&] {
    flush_trace_events();
    size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(traces, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".jsonl") ++n;
    return n;
  };
  for (int i = 0; i < 150; ++i) {
    const std::string target = i % 2 ? "/api/config" : "/api/projects/p" + std::to_string(i) + "/plans";
    EXPECT_EQ(call("GET", target, {{"Origin", "https://evil.example"}}).status, 403);
  }
  EXPECT_EQ(call("GET", "/api/integrations/videru/v1/runtime-check", {}).status, 401) << "a bridge attempt";
  EXPECT_EQ(trace_files(), 0u) << [&] {
    std::string listed;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(traces, ec), end; !ec && it != end; it.increment(ec))
      listed += it->path().string() + "\n" + (it->path().extension() == ".jsonl" ? qvtest::read_file(it->path()) : "");
    return listed;
  }();
  std::string summary_text;
  for (const auto& day : fs::directory_iterator(traces))
    summary_text = qvtest::read_file(day.path() / "refused-requests.summary");
  std::vector<nlohmann::json> lines;
  for (size_t at = 0, end; (end = summary_text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(nlohmann::json::parse(summary_text.substr(at, end - at)));
  ASSERT_EQ(lines.size(), 100u) << "each of the first refusals, then one line per interval";
  EXPECT_EQ(lines.front()["refused_today"], 1);
  EXPECT_EQ(lines.front()["last"]["status"], 403);
  EXPECT_EQ(lines.back()["refused_today"], 100);

  // A served request keeps both events, the start first.
  const auto served = call("GET", "/api/config", {{"x-trace-id", "trc-kept-1"}});
  ASSERT_EQ(served.status, 200);
  const nlohmann::ordered_json trace = get_trace("trc-kept-1");
  ASSERT_EQ(trace["events"].size(), 2u) << trace.dump();
  EXPECT_EQ(trace["events"][0]["event_type"], "request_started");
  EXPECT_EQ(trace["events"][1]["event_type"], "request_completed");

  set_trace_day_limits(40, kTraceDayMaxBytes);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(call("GET", "/api/config", {}).status, 200);
  EXPECT_LE(trace_files(), 40u);
  EXPECT_GE(trace_files(), 30u);
  set_trace_day_limits(kTraceDayMaxFiles, kTraceDayMaxBytes);
}

// A page can send refused requests and open refused sockets without end: app.log takes a line
// for each of the first refusals, then one summary line per interval, so thousands of them
// cannot rotate the user's logs.
TEST_F(LocalRuleTest, AFloodOfRefusedRequestsAddsABoundedAmountToTheLog) {
  qvtest::TempDir logs;
  qvtest::EnvGuard dir("KELVORY_DESKTOP_LOG_DIR", logs.path().string());
  logger_config::setup_logging({.console = false});
  const size_t before = fs::file_size(logs / "app.log");
  qvtest::HttpConnection conn(server_->port());
  for (int i = 0; i < 4000; ++i) {
    const auto r = conn.get("/api/projects/p" + std::to_string(i) + "/plans", {{"Origin", "https://evil.example"}});
    ASSERT_EQ(r.status, 403) << i;
  }
  // Sockets opened by the page count alike.
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(call("GET", "/ws/tasks", {{"Origin", "https://evil.example"}}, true).status, 403) << i;
  logger_config::reset_logging_for_tests();
  const std::string text = qvtest::read_file(logs / "app.log");
  size_t single = 0;
  for (size_t at = text.find("拒绝本机请求 GET"); at != std::string::npos; at = text.find("拒绝本机请求 GET", at + 1))
    ++single;
  EXPECT_EQ(single, auth::kLocalRefusalsLogged);
  EXPECT_NE(text.find("本机规则已拒绝 20 个请求"), std::string::npos) << text.substr(0, 2000);
  EXPECT_LT(fs::file_size(logs / "app.log") - before, 12000u) << text.substr(0, 2000);
}

// A refused upload is answered from its header, by the local rule and by the bridge's token
// guard: the refusal comes while the client has sent no byte of its 30 MB body (more than the
// routes take: the refusal comes first), and the connection is closed instead of the body
// being read.
TEST_F(LocalRuleTest, ARefusedUploadIsAnsweredBeforeItsBody) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    const char* target;
    std::string headers;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {"/api/projects/p1/files/upload", "Host: 127.0.0.1:" + port + "\r\nOrigin: https://evil.example\r\n", 403,
       "Requires Videru token or localhost access"},
      {"/api/products/p1/upload", "Host: rebind.example:" + port + "\r\n", 403,
       "Requires Videru token or localhost access"},
      {"/api/projects/p1/add-requirement", "Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\n", 403,
       "Requires Videru token or localhost access"},
      // The bridge's token guard alike.
      {"/api/integrations/videru/v1/projects/p1/attachments",
       "Host: 127.0.0.1:" + port + "\r\nOrigin: https://evil.example\r\n", 401, "Missing or invalid Authorization header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    qvtest::HttpConnection conn(server_->port(), std::chrono::seconds(5));
    const auto started = std::chrono::steady_clock::now();
    conn.send_raw(std::string("POST ") + c.target + " HTTP/1.1\r\n" + c.headers +
                  "Content-Type: multipart/form-data; boundary=b0\r\nContent-Length: 30000000\r\n\r\n");
    const auto r = conn.read_response();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.detail), std::string::npos) << r.body;
    EXPECT_TRUE(conn.wait_closed(std::chrono::seconds(2))) << "the connection stays open for the body";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  }
}

// A rebinding page may set an Authorization header of its own: a request that the header phase
// refuses without a token, and that brings a "Bearer" one, has its token checked from the header.
// An unknown or insufficient token is refused while the client has sent no byte of its 30 MB
// body, with the answer the guards give the same request without a body, and the connection
// is closed; a valid token passes on to the route, which reads the body as before.
TEST_F(LocalRuleTest, ATokenIsCheckedBeforeTheBody) {
  const std::string port = std::to_string(server_->port());
  const std::string foreign = "Host: rebind.example:" + port + "\r\n";
  const std::string made_up = std::string(auth::BRIDGE_TOKEN_PREFIX) + std::string(64, '7');
  const std::string reader = qvtest::issue_bridge_token("reader", "read");
  struct Case {
    const char* name;
    const char* target;
    std::string headers;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"made-up token, foreign Host", "/api/products/p1/upload", foreign + "Authorization: Bearer " + made_up + "\r\n",
       401, std::string(auth::kInvalidOrExpiredToken)},
      {"no token's form, foreign Origin", "/api/projects/p1/files/upload",
       "Host: 127.0.0.1:" + port + "\r\nOrigin: https://evil.example\r\nAuthorization: Bearer x\r\n", 401,
       std::string(auth::kInvalidOrExpiredToken)},
      {"read token on a changing route", "/api/projects/p1/add-requirement",
       foreign + "Authorization: Bearer " + reader + "\r\n", 403, auth::insufficient_scope_text("read", "operate")},
      {"made-up token on the bridge", "/api/integrations/videru/v1/projects/p1/attachments",
       "Host: 127.0.0.1:" + port + "\r\nAuthorization: Bearer " + made_up + "\r\n", 401,
       std::string(auth::kInvalidOrExpiredToken)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::HttpConnection conn(server_->port(), std::chrono::seconds(10));
    conn.send_raw(std::string("POST ") + c.target + " HTTP/1.1\r\n" + c.headers +
                  "Content-Type: multipart/form-data; boundary=b0\r\nContent-Length: 30000000\r\n\r\n");
    const auto before_body = conn.read_response();
    EXPECT_EQ(before_body.status, c.status) << before_body.body;
    EXPECT_NE(before_body.body.find(c.detail), std::string::npos) << before_body.body;
    EXPECT_TRUE(conn.wait_closed(std::chrono::seconds(5))) << "the connection stays open for the body";

    // The same request without a body, which its guards alone decide.
    qvtest::HttpConnection plain(server_->port(), std::chrono::seconds(10));
    plain.send_raw(std::string("POST ") + c.target + " HTTP/1.1\r\n" + c.headers + "Content-Length: 0\r\n\r\n");
    const auto guards_answer = plain.read_response();
    EXPECT_EQ(before_body.status, guards_answer.status);
    EXPECT_EQ(before_body.body, guards_answer.body);
  }

  // A valid token passes as before: the route reads the body and answers it.
  const std::string operate = qvtest::issue_bridge_token("operator", "operate");
  qvtest::HttpConnection conn(server_->port(), std::chrono::seconds(10));
  const auto passed = conn.request("POST", "/api/projects/p1/add-requirement",
                                   {{"Host", "rebind.example:" + port},
                                    {"Authorization", "Bearer " + operate},
                                    {"Content-Type", "application/json"}},
                                   std::string(100000, ' ') + "{}");
  EXPECT_NE(passed.status, 401) << passed.body;
  EXPECT_NE(passed.status, 403) << passed.body;
  EXPECT_NE(passed.status, 0);
}

// A read token reads; whatever changes state or starts work (every method but GET, HEAD and
// OPTIONS) wants an operate token at least, on every router held to the local rule.
TEST_F(LocalRuleTest, EveryChangingRouteRefusesAReadToken) {
  qvtest::take_peer_from_header(*app_, "x-test-peer");
  const std::string reader = qvtest::issue_bridge_token("reader", "read");
  const qvtest::HeaderList headers = {{"x-test-peer", "192.0.2.7"}, {"Authorization", "Bearer " + reader}};
  // The routes that used to take a read token, written out.
  const std::set<std::string> formerly_open = {
      "POST /api/runtime-check/retry",
      "POST /api/system/runtime-check/retry",
      "POST /api/system/frontend-error",
      "POST /api/mcp/health/{server_name}",
      "POST /api/projects/{project_id}/mcp/health/{server_name}",
      "POST /api/projects/{project_id}/deliberation/{session_id}/adoption/preview",
      "POST /api/auth/send-code",
      "POST /api/auth/register",
      "POST /api/auth/login",
      "POST /api/auth/reset-password",
      "POST /api/auth/logout",
      "POST /api/auth/refresh",
      "POST /api/auth/switch-team",
      "POST /api/team/invite",
  };
  std::set<std::string> seen;
  int checked = 0;
  for (const auto& route : app_->route_table()) {
    if (!held_to_the_local_rule(route) || open_by_design(route.path) || route.kind != http::RouteDef::Kind::http ||
        route.path.starts_with("/api/integrations/"))
      continue;
    for (const std::string& method : route.methods) {
      if (method == "GET" || method == "HEAD" || method == "OPTIONS") continue;
      const std::string label = method + " " + route.path;
      seen.insert(label);
      const auto r = call(method, concrete_path(route.path), headers);
      EXPECT_EQ(r.status, 403) << label << ": " << r.body.substr(0, 200);
      EXPECT_NE(r.body.find("insufficient"), std::string::npos) << label << ": " << r.body.substr(0, 200);
      ++checked;
    }
  }
  for (const std::string& label : formerly_open) EXPECT_TRUE(seen.count(label)) << label << " is no route";
  EXPECT_GT(checked, 300);
  // Reading stays open to it.
  EXPECT_EQ(call("GET", "/api/remote-access/status", headers).status, 200);
}

}  // namespace
}  // namespace quorvanel
