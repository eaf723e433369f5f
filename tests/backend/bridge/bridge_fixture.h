// tests/backend/bridge/bridge_fixture.h: the bridge over a real server on 127.0.0.1, in two
// fixtures.
// - BridgeFixture: the bridge as the application mounts it (the bridge router, then the skill,
//   help and well-known routers), one registered project "p1", and callers that present as
//   another computer (a Host header that is not loopback) with a token of each scope.
// - BridgeTest: the bridge router mounted by the mount table's rule; tokens made through the
//   token routes; callers from this computer, and from another one through the header
//   x-bridge-peer (a real non-loopback peer address as the guards see it).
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
#include "tests/support/shipped_app.h"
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

  // Starts the application as it ships (after the test's own set-up).
  void start() { server_.emplace(); }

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
  std::optional<qvtest::ShippedServer> server_;
};

class BridgeTest : public ::testing::Test {
 protected:
  using ojson = nlohmann::ordered_json;

  ~BridgeTest() override { server_.reset(); }

  static std::string at(const std::string& path) { return std::string(kBridgePrefix) + path; }

  // A request from this computer (`token` "" for none) or from another one.
  qvtest::HttpResponse local(const std::string& method, const std::string& path, const std::string& token = {},
                             const std::string& body = {}) {
    return call(method, path, token, body, false);
  }
  qvtest::HttpResponse remote(const std::string& method, const std::string& path, const std::string& token = {},
                              const std::string& body = {}) {
    return call(method, path, token, body, true);
  }
  qvtest::HttpResponse call(const std::string& method, const std::string& path, const std::string& token,
                            const std::string& body, bool from_remote, qvtest::HeaderList headers = {}) {
    if (!server_) server_.emplace([](http::App& app) { qvtest::take_peer_from_header(app, "x-bridge-peer"); });
    if (from_remote) headers.emplace_back("x-bridge-peer", "10.0.0.7");
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return qvtest::http_request(server_->port(), method, at(path), headers, body);
  }

  // Creates a token through the token route from this computer; answers the create answer.
  ojson create_token(const ojson& body) {
    qvtest::HttpResponse r = local("POST", "/tokens", "", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return ojson::parse(r.body);
  }
  std::string token_of(const std::string& scope, const std::string& name = "agent") {
    return create_token({{"name", name}, {"scope", scope}, {"source_label", "gateway"}})["token"].get<std::string>();
  }

  std::optional<qvtest::ShippedServer> server_;
};

}  // namespace quorvanel::bridge
