// The application as it ships, asked from outside: every router of the mount table answers at
// its own paths and every socket opens; the product, assistant and project file routes each
// answer with their own access scope; nothing is mounted under a prefix doubled by nesting one
// router in another.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/app/router_mounts.h"
#include "backend/foundation/stores/project_data.h"
#include "tests/support/fake_agent.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/shipped_app.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

// The members point at string literals, which live for the whole program, so a row owns nothing
// and can be copied freely. As they are plain pointers, the tests wrap them in std::string before
// comparing; == on the pointers themselves would compare addresses.
struct ScopedRoute {
  // Upper case, since remote() compares it exactly: methods other than GET and DELETE are sent
  // with a JSON body.
  const char* method;
  const char* path;
  // The scope test compares this with "read" only; any other value is held to the operate
  // expectations.
  const char* scope;  // "read" or "operate"
};

// The product and assistant routes with the project file routes they hold, written out.
const std::vector<ScopedRoute>& product_and_assistant_routes() {
  // Built on the first call and then shared by reference. Where a handler answers under both the
  // products and the assistant prefix, each path has its own row, because a mount missing under
  // one prefix would not show under the other. The rows are requested in this order against one
  // server, so a row may see what an earlier one changed: the DELETE of window w1 comes before its
  // PATCH.
  static const std::vector<ScopedRoute> routes = {
      {"GET", "/api/products/p1/dev-initialized", "read"},
      {"POST", "/api/products/p1/chat", "operate"},
      {"GET", "/api/products/p1/documents", "read"},
      {"POST", "/api/products/p1/documents", "operate"},
      {"GET", "/api/products/p1/requirements", "read"},
      {"POST", "/api/products/p1/requirements", "operate"},
      {"POST", "/api/products/p1/requirements/prioritize", "operate"},
      {"GET", "/api/products/p1/conversations", "read"},
      {"GET", "/api/assistant/p1/conversations", "read"},
      {"POST", "/api/products/p1/conversations/clear", "operate"},
      {"POST", "/api/assistant/p1/conversations/clear", "operate"},
      {"POST", "/api/products/p1/infer-runtime-profile", "operate"},
      {"POST", "/api/products/p1/generate-dev-requirements", "operate"},
      {"POST", "/api/products/p1/cancel-dev-requirements", "operate"},
      {"GET", "/api/products/p1/dev-requirements-result", "read"},
      {"POST", "/api/projects/p1/files/upload", "operate"},
      {"GET", "/api/projects/p1/files", "read"},
      {"GET", "/api/projects/p1/files/download/attachment/a.txt", "read"},
      {"DELETE", "/api/projects/p1/files/attachment/a.txt", "operate"},
      {"POST", "/api/products/p1/upload", "operate"},
      {"GET", "/api/products/p1/files", "read"},
      {"GET", "/api/products/p1/download/attachment/a.txt", "read"},
      {"DELETE", "/api/products/p1/files/attachment/a.txt", "operate"},
      {"POST", "/api/products/p1/prototype-reference/export", "operate"},
      {"POST", "/api/products/p1/prototype/design-context/prepare", "operate"},
      {"GET", "/api/products/p1/windows", "read"},
      {"GET", "/api/assistant/p1/windows", "read"},
      {"POST", "/api/products/p1/windows", "operate"},
      {"POST", "/api/assistant/p1/windows", "operate"},
      {"DELETE", "/api/products/p1/windows/w1", "operate"},
      {"DELETE", "/api/assistant/p1/windows/w1", "operate"},
      {"PATCH", "/api/products/p1/windows/w1", "operate"},
      {"PATCH", "/api/assistant/p1/windows/w1", "operate"},
      {"GET", "/api/products/p1/windows/w1/conversations", "read"},
      {"GET", "/api/assistant/p1/windows/w1/conversations", "read"},
      {"GET", "/api/products/p1/windows/w1/stages", "read"},
      {"PUT", "/api/products/p1/windows/w1/stages/current", "operate"},
      {"POST", "/api/products/p1/windows/w1/stages/1/complete", "operate"},
      {"POST", "/api/products/p1/windows/w1/stages/reset", "operate"},
      {"GET", "/api/projects/p1/context-history", "read"},
      {"GET", "/api/products/p1/status", "read"},
      {"GET", "/api/assistant/p1/status", "read"},
      {"GET", "/api/issue-chat/p1/status", "read"},
  };
  return routes;
}

// One route of each router of the mount table ("module.object"), its path written out.
struct RouterProbe {
  // Must be spelled exactly as the module and object of the mount table joined by a dot, because
  // the two sets of names are compared for equality.
  const char* router;
  // An HTTP method, or the marker "WS" for a socket router. A "WS" row sends no request and only
  // counts its router as covered.
  const char* method;
  // Sent as it stands, so it may carry a query string, as in "?project_id=p1".
  const char* target;
};

// A router added to the mount table needs a row here, and a removed one must lose its row;
// otherwise the comparison of names at the end of the last test fails.
const std::vector<RouterProbe>& router_probes() {
  static const std::vector<RouterProbe> probes = {
      {"runtime.router", "GET", "/api/runtime/status?project_id=p1"},
      {"runtime_capability.router", "GET", "/api/runtime/providers"},
      {"runtime_capability.install_router", "POST", "/api/runtime/providers/web/install"},
      {"runtime_session.router", "GET", "/api/runtime/import-run-plan?project_id=p1"},
      {"runtime_session.job_router", "GET", "/api/runtime/prepare-status?project_id=p1"},
      {"runtime_routes.router", "GET", "/api/runtime/p1/routes"},
      {"build.router", "GET", "/api/build/pipelines"},
      {"signing.router", "GET", "/api/signing/status?project_path=/tmp"},
      {"skills.router", "GET", "/api/skills"},
      {"project_skills.router", "GET", "/api/projects/p1/skills"},
      {"project_mcp.router", "GET", "/api/mcp/templates"},
      {"ecosystem.router", "GET", "/api/projects/p1/ecosystem/status"},
      {"prompts.router", "GET", "/api/projects/p1/prompts/coder"},
      {"logs.router", "GET", "/api/projects/p1/logs"},
      {"logs.global_router", "GET", "/api/logs/global"},
      {"project_config.router", "GET", "/api/projects/p1/config"},
      {"project_control.router", "POST", "/api/projects/p1/pause"},
      {"features.router", "GET", "/api/projects/p1/features"},
      {"system.router", "POST", "/api/system/frontend-error"},
      {"diagnostics.router", "GET", "/api/system/diagnostics"},
      {"codex_tools.router", "GET", "/api/codex/config"},
      {"deliberation.router", "GET", "/api/projects/p1/deliberation/sessions"},
      {"enhanced_mode.router", "GET", "/api/projects/p1/enhanced/sessions"},
      {"tap.router", "GET", "/api/tap"},
      {"plan_routes.router", "GET", "/api/plans?project_id=p1"},
      {"install.router", "GET", "/api/system/install/job1"},
      {"runtime_operations.router", "GET", "/api/runtime/operations/op1"},
      {"cli.router", "GET", "/api/projects/p1/cli-status"},
      {"project_query.router", "GET", "/api/projects"},
      {"products.router", "GET", "/api/products/p1/requirements"},
      {"image_cache.router", "GET", "/api/image-cache/c1"},
      {"image_generation.router", "GET", "/api/image-generation/config"},
      {"project_creation.router", "GET", "/api/projects/p1/import-runtime-analysis"},
      {"analytics.router", "GET", "/api/analytics/usage"},
      {"testing.router", "GET", "/api/testing/p1/test-cases"},
      {"testing_chat.router", "GET", "/api/testing/p1/chat/status"},
      {"testing_groups.router", "GET", "/api/testing/p1/groups"},
      {"uat.router", "GET", "/api/uat/p1/status"},
      {"uat_chat.router", "GET", "/api/uat/p1/chat/status"},
      {"bugs.router", "GET", "/api/bugs/p1/bugs"},
      {"issues.router", "GET", "/api/issues/p1/issues"},
      {"providers.router", "GET", "/api/provider-schemas"},
      {"config.router", "GET", "/api/config"},
      {"remote_access.router", "GET", "/api/remote-access/status"},
      {"git.router", "GET", "/api/projects/p1/git-status"},
      {"git_branch.router", "GET", "/api/projects/p1/branches"},
      {"oauth.router", "GET", "/api/oauth/connections"},
      {"oauth.callback_router", "GET", "/api/oauth/github/callback?code=c&state=s"},
      {"files.router", "GET", "/api/projects/p1/files/tree"},
      {"markdown_preview.router", "GET", "/preview/markdown/p1/attachment/notes.md"},
      {"errors.router", "GET", "/api/projects/p1/errors"},
      {"auth.router", "GET", "/api/auth/status"},
      {"team.router", "GET", "/api/team/members"},
      {"audit.router", "GET", "/api/projects/p1/audit/reports"},
      {"updates.router", "GET", "/api/updates/status"},
      {"memory.router", "GET", "/api/projects/p1/memory/settings"},
      {"chat_presets.router", "GET", "/api/projects/p1/chat-presets"},
      {"document_registry.router", "GET", "/api/projects/p1/documents"},
      {"window_documents.router", "GET", "/api/projects/p1/window-documents?module=product&window_id=w1"},
      {"bridge.main_router", "GET", "/api/integrations/videru/v1/projects"},
      {"bridge.skill_router", "GET", "/api/integrations/videru/skill/SKILL.md"},
      {"bridge.help_router", "GET", "/api/integrations/videru/help"},
      {"bridge.wellknown_router", "GET", "/.well-known/skills/index.json"},
      {"products.status_router", "GET", "/api/products/p1/status"},
      {"task_queue.router", "GET", "/api/tasks"},
      // The socket routers, by one of their sockets each (all of them are opened below).
      {"runtime.ws_router", "WS", "/ws/runtime/p1"},
      {"install.ws_router", "WS", "/ws/install/job1"},
      {"testing.ws_router", "WS", "/ws/testing/p1"},
      {"uat.ws_router", "WS", "/ws/uat/p1"},
      {"task_queue.ws_router", "WS", "/ws/tasks"},
      {"chat_gateway.ws_router", "WS", "/ws/product/p1"},
  };
  return probes;
}

// Every socket the application serves, its path written out.
const std::vector<const char*>& sockets() {
  // "/ws/p1" has a free segment after "/ws/", so "/ws/tasks" has the same shape. That is why the
  // last test also looks at what the tasks socket sends.
  static const std::vector<const char*> paths = {
      "/ws/runtime/p1",      "/ws/runtime/p1/devices", "/ws/install/job1",     "/ws/tasks",
      "/ws/product/p1",      "/ws/assistant/p1",       "/ws/issue-chat/p1",    "/ws/testing-chat/p1",
      "/ws/uat-chat/p1",     "/ws/testing/p1",         "/ws/uat/p1",           "/ws/p1",
  };
  return paths;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own server, project
// directory and unknown-route answer, and nothing one test changes in them reaches the next.
class AssembledRoutesTest : public ::testing::Test {
 protected:
  // The fake tools and the temporary directory are members declared before the server, so they
  // exist by the time this body runs. The project is saved first and the server started after it;
  // the reference answer comes last because it needs the server's port.
  AssembledRoutesTest() {
    // The same file name as in the markdown preview probe,
    // "/preview/markdown/p1/attachment/notes.md".
    qvtest::write_file(project_.path() / "docs" / "attachments" / "notes.md", "# 笔记\n");
    // The nested braces give an object, since each inner pair starts with a string: {"p1":
    // {"name": "P", "path": "<temporary directory>"}}. The key "p1" is the id used throughout the
    // route tables.
    project_data::save_projects(nlohmann::ordered_json{{"p1", {{"name", "P"}, {"path", project_.path().string()}}}});
    // Lets a test choose the peer a request seems to come from. Only remote() sends this header;
    // the router probes and the reference request go without it.
    server_ = std::make_unique<qvtest::ShippedServer>(
        [](http::App& app) { qvtest::take_peer_from_header(app, "x-test-peer"); });
    // The reference for routed(): a path that no route serves, under a prefix that is mounted.
    // Both status and body are kept, as a handler may answer 404 too.
    unknown_ = qvtest::http_get(server_->port(), "/api/products/p1/no-such-route");
  }

  // A request as a client elsewhere on the network, with `token` (none when empty).
  qvtest::HttpResponse remote(const ScopedRoute& route, const std::string& token) const {
    // The peer is taken from a range reserved for documentation, so it is neither loopback nor a
    // real host.
    qvtest::HeaderList headers = {{"x-test-peer", "192.0.2.9"}, {"Content-Type", "application/json"}};
    // With an empty token the header is left out altogether, rather than sent as "Bearer " with
    // nothing after it.
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    // POST, PUT and PATCH send "{}", which parses as JSON but holds no fields. A handler that
    // rejects it for a missing field has still been reached, which is all these tests ask.
    const bool with_body = std::string(route.method) != "GET" && std::string(route.method) != "DELETE";
    return qvtest::http_request(server_->port(), route.method, route.path, headers, with_body ? "{}" : "");
  }

  // True when a route took the request (neither the unknown-route answer nor a method refusal).
  bool routed(const qvtest::HttpResponse& r) const {
    // A handler's own 404, say for a window that does not exist, counts as routed because its body
    // differs from the reference; a 404 with the same body does not. A 401 or 403 also counts as
    // routed, so callers that care about access check those separately.
    return r.status != 405 && !(r.status == unknown_.status && r.body == unknown_.body);
  }

  // The routes that look the agent tools up (the CLI status, the codex settings) find the fakes
  // first on PATH, not whatever tools this machine has installed, whose start-up may take
  // longer than a request may wait here.
  qvtest::FakeAgent agent_tools_{"gemini"};
  // Declared before server_, and members are destroyed in reverse order, so the directory outlives
  // the server that works on it.
  qvtest::TempDir project_;
  // A pointer because the server can only be built in the constructor body, after the project has
  // been saved.
  std::unique_ptr<qvtest::ShippedServer> server_;
  qvtest::HttpResponse unknown_;
};

TEST_F(AssembledRoutesTest, NoRouteIsMountedUnderADoubledPrefix) {
  // An assertion that ends the test: if the made-up path were served by some route, the reference
  // answer would mean nothing.
  ASSERT_EQ(unknown_.status, 404);
  // Reads the registered paths instead of sending requests, so it also covers routes that no table
  // above lists.
  for (const auto& route : server_->app().route_table()) {
    // A router that already carries "/api/projects" and is nested in another with that prefix
    // would register "/api/projects/api/projects/...", which the first entry catches.
    for (const char* doubled : {"/api/projects/api/", "/api/products/api/", "/api/assistant/api/"})
      EXPECT_FALSE(route.path.starts_with(doubled)) << route.path;
  }
}

// A remote client without a token is refused by the router's read guard; with a read token the
// read routes answer and the changing ones ask for operate; with an operate token every route
// answers.
TEST_F(AssembledRoutesTest, ProductAndAssistantRoutesAnswerAtTheirPathsWithTheirScopes) {
  // One token per scope serves all rows.
  const std::string reader = qvtest::issue_bridge_token("reader", "read");
  const std::string operator_token = qvtest::issue_bridge_token("operator", "operate");
  for (const ScopedRoute& route : product_and_assistant_routes()) {
    const std::string label = std::string(route.method) + " " + route.path;
    // Expected for read and operate rows alike. A path that is not mounted would give 404 and fail
    // here as well.
    const qvtest::HttpResponse anonymous = remote(route, "");
    EXPECT_EQ(anonymous.status, 401) << label << ": " << anonymous.body;

    const qvtest::HttpResponse read = remote(route, reader);
    // Any answer from the handler will do, even an error about missing data; only a refusal of
    // access or an unrouted path fails.
    if (std::string(route.scope) == "read") {
      EXPECT_TRUE(routed(read) && read.status != 401 && read.status != 403) << label << ": " << read.status << " " << read.body;
    } else {
      EXPECT_EQ(read.status, 403) << label << ": " << read.body;
      // The text tells a refusal for lack of scope from a 403 given for some other reason.
      EXPECT_NE(read.body.find("requires 'operate'"), std::string::npos) << label << ": " << read.body;
    }

    // Asked for read rows too, so the operate scope must include reading. Here the changing
    // requests get past the access check and reach their handlers.
    const qvtest::HttpResponse operate = remote(route, operator_token);
    EXPECT_TRUE(routed(operate) && operate.status != 401 && operate.status != 403)
        << label << ": " << operate.status << " " << operate.body;
  }
}

// Each router of the mount table is asked at one of its paths and each socket is opened; none
// of them meets the unknown-route answer (so a router mounted under another prefix fails here).
TEST_F(AssembledRoutesTest, EveryRouterAnswersAtItsPathsAndEverySocketOpens) {
  // Sets, so neither the order of the two tables nor a repeated name affects the comparison.
  std::set<std::string> mounted, probed;
  for (const router_mounts::MountEntry& entry : router_mounts::mount_table())
    mounted.insert(std::string(entry.module) + "." + entry.object);
  for (const RouterProbe& probe : router_probes()) {
    // Recorded before the skip below, so that socket routers count as covered too.
    probed.insert(probe.router);
    if (std::string(probe.method) == "WS") continue;
    // Sent with neither a token nor a peer header, as only the mounting is in question; the scopes
    // have their own test.
    const qvtest::HttpResponse r = qvtest::http_request(server_->port(), probe.method, probe.target,
                                                        {{"Content-Type", "application/json"}},
                                                        std::string(probe.method) == "GET" ? "" : "{}");
    EXPECT_TRUE(routed(r)) << probe.router << " " << probe.method << " " << probe.target << ": " << r.status << " "
                           << r.body.substr(0, 200);
  }
  // Fails in both directions: for a mounted router without a probe, and for a probe naming a
  // router that is not mounted.
  EXPECT_EQ(probed, mounted) << "every router of the mount table is asked here";

  for (const char* path : sockets()) {
    qvtest::WsClient socket(server_->port(), path);
    // A handshake refused with an answer of its own also passes, since it shows that a route took
    // the path; only the unknown-route answer fails.
    EXPECT_TRUE(socket.connected() || !(socket.handshake_status() == unknown_.status &&
                                        socket.handshake_body() == unknown_.body))
        << path << ": " << socket.handshake_status() << " " << socket.handshake_body();
  }
  // Connecting alone would not tell which route took the path, so the first message decides. If no
  // text arrives, value_or gives an empty string, the search finds nothing, and the test fails
  // without an exception.
  qvtest::WsClient tasks(server_->port(), "/ws/tasks");
  EXPECT_NE(tasks.receive_text().value_or("").find("\"snapshot\""), std::string::npos)
      << "the task box socket, not the push socket's free segment";
}

}  // namespace
}  // namespace quorvanel
