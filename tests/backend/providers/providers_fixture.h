// tests/backend/providers/providers_fixture.h: routers on a real server, and the provider
// router mounted as the application mounts it, over a small schema file of the four provider types (and one
// that cannot drive a runner). Remote clients are played through the header x-provider-peer.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "backend/foundation/settings/config.h"
#include "backend/http/app.h"
#include "backend/providers/provider_routes.h"
#include "tests/support/shipped_app.h"
#include "tests/support/fresh_home.h"
#include "tests/support/http_client.h"
#include "tests/support/local_http_server.h"
#include "tests/support/route_access.h"
#include "tests/support/test_support.h"

namespace qvtest {

inline constexpr const char* kProviderSchemas = R"({"providers": {
  "claude": {"name": "Claude Code", "icon": "C", "fields": [
    {"key": "name", "label": "名称", "required": false},
    {"key": "auth_token", "label": "Auth Token", "required": true},
    {"key": "base_url", "label": "Base URL", "required": false},
    {"key": "model", "label": "模型", "required": false, "default": "claude-sonnet-4-6"}]},
  "codex": {"name": "Codex", "icon": "X", "fields": [
    {"key": "api_key", "label": "API Key", "required": true},
    {"key": "base_url", "label": "Base URL", "required": false},
    {"key": "model", "label": "模型", "required": false, "default": "gpt-5-codex"}]},
  "openai": {"name": "OpenAI", "fields": [
    {"key": "api_key", "label": "API Key", "required": true},
    {"key": "base_url", "label": "Base URL", "required": false},
    {"key": "model", "label": "模型", "required": false, "default": "gpt-5"}]},
  "gemini": {"name": "Gemini", "icon": "G", "fields": [
    {"key": "api_key", "label": "API Key", "required": true},
    {"key": "base_url", "label": "Base URL", "required": false},
    {"key": "model", "label": "模型", "required": false, "default": "gemini-2.5-pro"}]},
  "chatonly": {"name": "Chat only", "runtime_supported": false, "fields": [
    {"key": "api_key", "label": "API Key", "required": true}]}
}})";

// A JSON answer of a loopback fake (a vendor, a git host, the cloud).
inline Reply json_reply(const nlohmann::json& body, int status = 200) {
  return Reply{.status = status, .body = body.dump(), .headers = {{"Content-Type", "application/json"}}};
}

// The application as it ships on a real server, started by serve() once the fixture is set up
// (a request names its peer in "x-provider-peer"); every answer body is kept for the key checks.
class RoutesOnServerFixture : public ::testing::Test {
 protected:
  using oj = nlohmann::ordered_json;

  RoutesOnServerFixture() {
    operate_token_ = issue_bridge_token("ptk_operate", "operate");
    read_token_ = issue_bridge_token("ptk_read", "read");
  }
  ~RoutesOnServerFixture() override { server_.reset(); }

  // `fakes`: run once start-up has wired the process-wide objects (a test's stand-ins for
  // outside services).
  void serve(const std::function<void()>& fakes = {}) {
    server_.emplace([&fakes](quorvanel::http::App& app) {
      take_peer_from_header(app, "x-provider-peer");
      if (fakes) fakes();
    });
  }

  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                    HeaderList headers = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    HttpResponse r = http_request(server_->port(), method, target, headers, body);
    answers_ += r.body + "\n";
    return r;
  }
  oj send(const std::string& method, const std::string& target, const oj& body = nullptr) {
    HttpResponse r = call(method, target, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    return oj::parse(r.body);
  }
  // send() as an unordered value, for comparisons that do not depend on key order.
  nlohmann::json ask(const std::string& method, const std::string& target, const nlohmann::json& body = nullptr) {
    return nlohmann::json::parse(send(method, target, oj::parse(body.dump())).dump());
  }
  // A request from another computer, with a bridge token when given.
  HttpResponse remote(const std::string& method, const std::string& target, const std::string& token,
                      const std::string& body = {}) {
    HeaderList headers{{"x-provider-peer", "10.0.0.7"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return call(method, target, body, headers);
  }

  std::string operate_token_;
  std::string read_token_;
  std::string answers_;  // every answer body seen, for the key checks
  std::optional<ShippedServer> server_;
};

class ProviderRoutesFixture : public RoutesOnServerFixture {
 protected:
  ProviderRoutesFixture() : resources_env_("KELVORY_RESOURCES_PATH", resources_.path().string()) {
    write_file(resources_ / "provider_schemas.json", kProviderSchemas);
    serve();
  }

  std::string create(const std::string& type, const oj& config) {
    oj r = send("POST", "/api/provider-instances", {{"type", type}, {"config", config}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r.value("id", "");
  }
  static std::string config_text() { return read_file(home() / ".kelvory" / "config.yaml"); }

  TempDir resources_;
  EnvGuard resources_env_;
};

}  // namespace qvtest
