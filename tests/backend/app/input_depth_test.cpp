// Request bodies nested to any depth, on the application's own routes: a body deeper than the
// limit is answered 422 "json_invalid" at the bracket that went too deep, without its value;
// no route of the application is brought down by one, and the server answers afterwards.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>

#include "backend/app/app_shell.h"
#include "backend/builds/runtime_diagnostics_service.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/json_io.h"
#include "tests/support/app_server.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;

class InputDepthTest : public ::testing::Test {
 protected:
  InputDepthTest() : mode_guard_("DEPLOYMENT_MODE", std::nullopt) {
    // The install routes check and install dependencies: with an empty tool folder they find
    // nothing to run, so no real program is checked or installed here.
    runtime_diagnostics_service::set_tool_path_for_tests(tools_.path().string());
    project_data::save_projects(ojson{{"p1", {{"name", "P"}, {"path", project_.path().string()}}}});
    app_ = app_shell::create_app({.setup_logging = false, .register_builtin_steps = false, .files_dir = files_.path()});
    server_ = std::make_unique<qvtest::AppServer>(*app_);
  }

  qvtest::HttpResponse send(const std::string& method, const std::string& path, const std::string& body) const {
    return qvtest::http_request(server_->port(), method, path, {{"Content-Type", "application/json"}}, body);
  }
  void expect_alive() const { EXPECT_EQ(qvtest::http_get(server_->port(), "/healthz").status, 200); }

  qvtest::EnvGuard mode_guard_;
  qvtest::TempDir files_, project_, tools_;
  std::unique_ptr<http::App> app_;
  std::unique_ptr<qvtest::AppServer> server_;
};

TEST_F(InputDepthTest, ATypedBodyIsReadUpToTheLimitAndRefusedBeyondIt) {
  for (size_t depth : qvtest::kDepthCases) {
    // The body's own object is the first level.
    const std::string body = R"({"x": )" + qvtest::nested_json(depth - 1) + "}";
    qvtest::HttpResponse r = send("PUT", "/api/image-generation/config", body);
    if (depth <= kMaxJsonDepth) {
      EXPECT_EQ(r.status, 200) << depth << ": " << r.body.substr(0, 200);
    } else {
      ASSERT_EQ(r.status, 422) << depth;
      const size_t bracket = 6 + kMaxJsonDepth - 1;  // after `{"x": `, the bracket of level 513
      EXPECT_EQ(ojson::parse(r.body),
                (ojson{{"detail",
                        {{{"type", "json_invalid"},
                          {"loc", {"body", bracket}},
                          {"msg", "JSON decode error"},
                          {"input", ojson::object()},
                          {"ctx", {{"error", "parse error at byte " + std::to_string(bracket + 1) +
                                                 ": JSON nests deeper than 512 levels"}}}}}}}))
          << depth;
      EXPECT_LT(r.body.size(), 300u) << "the answer does not echo the body";
    }
    expect_alive();
  }
}

// Every route that takes a body, with the path parameters filled in (the project registered):
// each answers a body nested 100,000 deep, and the server stays up.
TEST_F(InputDepthTest, NoRouteFallsOverABodyOfAnyDepth) {
  const std::string deep = qvtest::nested_json(100000);
  size_t tried = 0, refused = 0;
  for (const auto& route : app_->route_table()) {
    if (route.kind != http::RouteDef::Kind::http) continue;
    const std::string path = qvtest::fill_route_pattern(
        route.path, [](std::string_view param) -> std::string { return param == "project_id" ? "p1" : "x"; });
    for (const std::string& method : route.methods) {
      if (method != "POST" && method != "PUT" && method != "PATCH") continue;
      qvtest::HttpResponse r = send(method, path, deep);
      EXPECT_NE(r.status, 0) << method << " " << path;
      EXPECT_EQ(r.body.find("[[[[[[[["), std::string::npos) << method << " " << path << " echoes the body";
      ++tried;
      if (r.status == 422 && r.body.find("json_invalid") != std::string::npos) ++refused;
    }
  }
  EXPECT_GT(tried, 20u);
  EXPECT_GT(refused, 10u) << "the routes that read a JSON body refuse it";
  expect_alive();
}

}  // namespace
}  // namespace quorvanel
