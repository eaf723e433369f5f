// Who reaches which bridge route: a table of route x caller x status, and a walk over every
// route of the assembled router that a caller from another computer without a token is
// refused everywhere but the open system routes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>

#include "backend/bridge/bridge_router.h"
#include "tests/backend/bridge/bridge_fixture.h"

namespace quorvanel::bridge {
namespace {

using BridgeAccessTest = BridgeTest;

// Callers: from this computer without a token, from another one without a token, and from
// another one with a token of each scope.
enum Caller { kLocal, kRemote, kRead, kOperate, kDangerous };

struct AccessCase {
  const char* method;
  const char* path;
  std::array<int, 5> status;  // by Caller
};

TEST_F(BridgeAccessTest, EachRouteAnswersEachCallerAsItsScopeSays) {
  const std::array<std::string, 5> tokens{"", "", token_of("read"), token_of("operate"), token_of("dangerous")};
  // Past the guard: 404 for an unknown operation or an unregistered project where the family
  // looks it up; the project services answer an unregistered project with 200 and an error
  // object; a POST without its body is 422.
  const AccessCase cases[] = {
      {"GET", "/projects/p1/operations/status", {401, 401, 200, 200, 200}},
      {"GET", "/projects/p1/operations", {401, 401, 200, 200, 200}},
      {"GET", "/projects/p1/operations/op_0000000000000000", {401, 401, 404, 404, 404}},
      {"POST", "/projects/p1/operations/op_0000000000000000/cancel", {401, 401, 403, 404, 404}},
      {"GET", "/operations/status", {200, 401, 200, 200, 200}},
      {"GET", "/operations", {200, 401, 200, 200, 200}},
      {"GET", "/call-logs", {200, 401, 200, 200, 200}},
      {"DELETE", "/call-logs", {401, 401, 403, 403, 200}},
      {"GET", "/tokens", {200, 401, 403, 403, 200}},
      {"GET", "/projects", {401, 401, 200, 200, 200}},
      {"POST", "/projects/p1/start", {401, 401, 403, 200, 200}},
      {"POST", "/projects/p1/stop", {401, 401, 403, 403, 200}},
      {"DELETE", "/projects/p1", {401, 401, 403, 403, 200}},
      {"GET", "/projects/p1/product/stages", {401, 401, 404, 404, 404}},
      {"POST", "/projects/p1/product/stages/reset", {401, 401, 403, 403, 404}},
      {"POST", "/projects/p1/deliberation/dlb_1/adopt", {401, 401, 403, 422, 422}},
      {"POST", "/projects/p1/deliberation/dlb_1/adoption/preview", {401, 401, 422, 422, 422}},
  };
  for (const AccessCase& c : cases) {
    for (int caller = kLocal; caller <= kDangerous; ++caller) {
      qvtest::HttpResponse r = call(c.method, c.path, tokens[caller], "", caller != kLocal);
      EXPECT_EQ(r.status, c.status[caller]) << c.method << " " << c.path << " caller " << caller << ": " << r.body;
    }
  }
}

TEST_F(BridgeAccessTest, TheRefusalsNameTheirReason) {
  const std::string read = token_of("read");
  struct Case {
    bool from_remote;
    std::string token;
    const char* method;
    const char* path;
    const char* detail;
  };
  const Case cases[] = {
      {false, "", "GET", "/projects/p1/operations", "Missing or invalid Authorization header"},
      {true, "", "GET", "/operations", "Requires Videru token or localhost access"},
      {true, "vdr_" + std::string(64, 'f'), "GET", "/projects/p1/operations", "Invalid or expired token"},
      {true, read, "DELETE", "/call-logs", "Token scope 'read' insufficient, requires 'dangerous'"},
  };
  for (const Case& c : cases) {
    qvtest::HttpResponse r = call(c.method, c.path, c.token, "", c.from_remote);
    EXPECT_EQ(nlohmann::json::parse(r.body)["detail"], c.detail) << c.path;
  }
  // A page in a browser on this computer that rebinds its host name is no local caller.
  qvtest::HttpResponse rebound = call("GET", "/operations", "", "", false, {{"Host", "bridge.example:8000"}});
  EXPECT_EQ(rebound.status, 403);
}

// Every route of the assembled bridge, with each path parameter filled in: a caller from
// another computer without a token gets through only to the open system routes.
TEST_F(BridgeAccessTest, NoRouteButTheOpenOnesLetsARemoteCallerWithoutATokenIn) {
  const http::Router router = main_router();
  for (const auto& route : router.routes()) {
    if (route.kind != http::RouteDef::Kind::http) continue;
    std::string path = route.path.substr(kBridgePrefix.size());
    for (size_t open = path.find('{'); open != std::string::npos; open = path.find('{'))
      path.replace(open, path.find('}', open) - open + 1, "x1");
    const bool open_route = path == "/health" || path == "/skills";
    for (const std::string& method : route.methods) {
      qvtest::HttpResponse r = remote(method, path, "", method == "GET" || method == "DELETE" ? "" : "{}");
      if (open_route) continue;
      EXPECT_TRUE(r.status == 401 || r.status == 403) << method << " " << route.path << " answered " << r.status;
    }
  }
}

}  // namespace
}  // namespace quorvanel::bridge
