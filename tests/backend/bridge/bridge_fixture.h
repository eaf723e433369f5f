// tests/backend/bridge/bridge_fixture.h: the bridge router over a real server on 127.0.0.1,
// mounted as the application mounts it. Tokens are made through the token routes; callers from
// another computer are played through the header x-bridge-peer.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "backend/app/router_mounts.h"
#include "backend/bridge/bridge_router.h"
#include "tests/support/app_server.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"

namespace quorvanel::bridge {

class BridgeTest : public ::testing::Test {
 protected:
  using ojson = nlohmann::ordered_json;

  BridgeTest() {
    qvtest::take_peer_from_header(app_, "x-bridge-peer");
    router_mounts::mount(app_, main_router(), router_mounts::MountGuard::none);
  }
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
    if (!server_) server_.emplace(app_);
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

  http::App app_;
  std::optional<qvtest::AppServer> server_;
};

}  // namespace quorvanel::bridge
