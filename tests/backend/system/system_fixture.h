// tests/backend/system/system_fixture.h: the application as it ships over a real server on
// 127.0.0.1 (started before the test sets its stand-ins up), with one registered project folder. Remote clients are
// played through the header x-system-peer.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "backend/foundation/stores/project_data.h"
#include "tests/support/shipped_app.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/test_support.h"

namespace quorvanel::system_test {

class SystemRoutesTest : public ::testing::Test {
 protected:
  using ojson = nlohmann::ordered_json;

  SystemRoutesTest() {
    std::filesystem::create_directories(project_);
    project_data::save_projects(ojson{{"p1", {{"name", "P"}, {"path", project_.string()}}}});
    server_.emplace([](http::App& app) { qvtest::take_peer_from_header(app, "x-system-peer"); });
  }
  ~SystemRoutesTest() override { server_.reset(); }

  qvtest::HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                            qvtest::HeaderList headers = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return qvtest::http_request(server_->port(), method, target, headers, body);
  }
  // A request from another computer, with a bridge token of `scope` ("" for none).
  qvtest::HttpResponse remote(const std::string& method, const std::string& target, const std::string& scope,
                              const std::string& body = {}) {
    qvtest::HeaderList headers{{"x-system-peer", "10.0.0.7"}};
    if (!scope.empty())
      headers.emplace_back("Authorization", "Bearer " + qvtest::issue_bridge_token("tk_" + scope, scope));
    return call(method, target, body, headers);
  }
  ojson get_json(const std::string& target) {
    qvtest::HttpResponse r = call("GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return ojson::parse(r.body);
  }
  ojson post_json(const std::string& target, const ojson& body) {
    qvtest::HttpResponse r = call("POST", target, body.dump());
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return ojson::parse(r.body);
  }

  qvtest::TempDir root_;
  std::filesystem::path project_ = root_.path() / "p1";
  std::optional<qvtest::ShippedServer> server_;
};

}  // namespace quorvanel::system_test
