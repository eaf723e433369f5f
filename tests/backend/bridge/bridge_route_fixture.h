// tests/backend/bridge/bridge_route_fixture.h: the bridge as the application mounts it (the bridge
// router, then the skill, help and well-known routers) on a real server on 127.0.0.1, one
// registered project "p1", and callers that present as another computer (a Host header that
// is not loopback) with a token of each scope.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/bridge/bridge_router.h"
#include "backend/bridge/bridge_system_routes.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/app.h"
#include "tests/support/app_server.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/test_support.h"

namespace quorvanel::bridge {

class BridgeFixture : public ::testing::Test {
 protected:
  using oj = nlohmann::ordered_json;

  void SetUp() override {
    std::filesystem::create_directories(project_);
    project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project_.string()}}}});
    for (const char* scope : {"read", "operate", "dangerous"})
      tokens_[scope] = qvtest::issue_bridge_token(std::string("htk_") + scope, scope);
  }
  void TearDown() override { server_.reset(); }

  // Builds the routers (after the test's own set-up) and starts the server.
  void start() {
    app_.include_router(main_router());
    app_.include_router(skill_router());
    app_.include_router(help_router());
    app_.include_router(wellknown_router());
    server_.emplace(app_);
  }

  // A call from another computer; `scope` "" sends no token.
  qvtest::HttpResponse remote(const std::string& method, const std::string& target, const std::string& scope,
                              const std::string& body = {}, qvtest::HeaderList headers = {}) {
    headers.emplace_back("Host", "workbench.example.net:8000");
    if (!scope.empty()) headers.emplace_back("Authorization", "Bearer " + tokens_.at(scope));
    if (!body.empty() && body[0] == '{') headers.emplace_back("Content-Type", "application/json");
    return qvtest::http_request(server_->port(), method, target, headers, body);
  }
  qvtest::HttpResponse remote_json(const std::string& method, const std::string& path, const std::string& scope,
                                   const oj& body) {
    return remote(method, std::string(kBridgePrefix) + path, scope, body.dump());
  }
  // Below the bridge prefix.
  qvtest::HttpResponse bridge(const std::string& method, const std::string& path, const std::string& scope,
                              const std::string& body = {}) {
    return remote(method, std::string(kBridgePrefix) + path, scope, body);
  }
  static oj json_of(const qvtest::HttpResponse& r) { return oj::parse(r.body, nullptr, false); }
  static std::string detail(const qvtest::HttpResponse& r) {
    const oj j = json_of(r);
    return j.is_object() && j["detail"].is_string() ? j["detail"].get<std::string>() : r.body;
  }

  qvtest::TempDir root_;
  std::filesystem::path project_ = root_.path() / "p1";
  std::map<std::string, std::string> tokens_;
  http::App app_;
  std::optional<qvtest::AppServer> server_;
};

}  // namespace quorvanel::bridge
