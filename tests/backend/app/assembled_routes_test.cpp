// The application as it ships, asked from outside: every product, assistant and project file
// route answers at its own path with its own access scope, and nothing is mounted under a
// prefix doubled by nesting one router in another.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/app/app_shell.h"
#include "tests/support/app_server.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

struct ScopedRoute {
  const char* method;
  const char* path;
  const char* scope;  // "read" or "operate"
};

// The product and assistant routes with the project file routes they hold, written out.
const std::vector<ScopedRoute>& product_and_assistant_routes() {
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

class AssembledRoutesTest : public ::testing::Test {
 protected:
  AssembledRoutesTest() : mode_guard_("DEPLOYMENT_MODE", std::nullopt) {
    app_ = app_shell::create_app({.setup_logging = false, .register_builtin_steps = false, .files_dir = files_.path()});
    qvtest::take_peer_from_header(*app_, "x-test-peer");
    server_ = std::make_unique<qvtest::AppServer>(*app_);
    unknown_ = qvtest::http_get(server_->port(), "/api/products/p1/no-such-route");
  }

  // A request as a client elsewhere on the network, with `token` (none when empty).
  qvtest::HttpResponse remote(const ScopedRoute& route, const std::string& token) const {
    qvtest::HeaderList headers = {{"x-test-peer", "192.0.2.9"}, {"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    const bool with_body = std::string(route.method) != "GET" && std::string(route.method) != "DELETE";
    return qvtest::http_request(server_->port(), route.method, route.path, headers, with_body ? "{}" : "");
  }

  // True when a route took the request (neither the unknown-route answer nor a method refusal).
  bool routed(const qvtest::HttpResponse& r) const {
    return r.status != 405 && !(r.status == unknown_.status && r.body == unknown_.body);
  }

  qvtest::TempDir files_;
  qvtest::EnvGuard mode_guard_;
  std::unique_ptr<http::App> app_;
  std::unique_ptr<qvtest::AppServer> server_;
  qvtest::HttpResponse unknown_;
};

TEST_F(AssembledRoutesTest, NoRouteIsMountedUnderADoubledPrefix) {
  ASSERT_EQ(unknown_.status, 404);
  for (const auto& route : app_->route_table()) {
    for (const char* doubled : {"/api/projects/api/", "/api/products/api/", "/api/assistant/api/"})
      EXPECT_FALSE(route.path.starts_with(doubled)) << route.path;
  }
}

// A remote client without a token is refused by the router's read guard; with a read token the
// read routes answer and the changing ones ask for operate; with an operate token every route
// answers.
TEST_F(AssembledRoutesTest, ProductAndAssistantRoutesAnswerAtTheirPathsWithTheirScopes) {
  const std::string reader = qvtest::issue_bridge_token("reader", "read");
  const std::string operator_token = qvtest::issue_bridge_token("operator", "operate");
  for (const ScopedRoute& route : product_and_assistant_routes()) {
    const std::string label = std::string(route.method) + " " + route.path;
    const qvtest::HttpResponse anonymous = remote(route, "");
    EXPECT_EQ(anonymous.status, 401) << label << ": " << anonymous.body;

    const qvtest::HttpResponse read = remote(route, reader);
    if (std::string(route.scope) == "read") {
      EXPECT_TRUE(routed(read) && read.status != 401 && read.status != 403) << label << ": " << read.status << " " << read.body;
    } else {
      EXPECT_EQ(read.status, 403) << label << ": " << read.body;
      EXPECT_NE(read.body.find("requires 'operate'"), std::string::npos) << label << ": " << read.body;
    }

    const qvtest::HttpResponse operate = remote(route, operator_token);
    EXPECT_TRUE(routed(operate) && operate.status != 401 && operate.status != 403)
        << label << ": " << operate.status << " " << operate.body;
  }
}

}  // namespace
}  // namespace quorvanel
