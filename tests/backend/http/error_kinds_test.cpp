// The error kinds services throw and the statuses the framework answers them with, in one
// place: sync and coroutine handlers, guards and WebSocket handshakes alike.
#include "backend/utils/error_kinds.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/http/app.h"
#include "backend/utils/project_folders.h"
#include "tests/support/app_server.h"
#include "tests/support/http_client.h"
#include "tests/support/ws_client.h"

namespace quorvanel::http {
namespace {

struct KindCase {
  const char* name;
  std::function<void(const std::string&)> raise;
  ErrorKind kind;
  int status;
};

const std::vector<KindCase>& kind_cases() {
  static const std::vector<KindCase> cases = {
      {"not_found", [](const std::string& m) { throw NotFoundError(m); }, ErrorKind::not_found, 404},
      {"invalid_input", [](const std::string& m) { throw InvalidInputError(m); }, ErrorKind::invalid_input, 400},
      {"conflict", [](const std::string& m) { throw ConflictError(m); }, ErrorKind::conflict, 409},
      {"permission", [](const std::string& m) { throw PermissionError(m); }, ErrorKind::permission, 403},
      {"unavailable", [](const std::string& m) { throw UnavailableError(m); }, ErrorKind::unavailable, 503},
      {"upstream_timeout", [](const std::string& m) { throw UpstreamTimeoutError(m); },
       ErrorKind::upstream_timeout, 504},
  };
  return cases;
}

// The text each case's error carries.
std::string text_of_case(const KindCase& c) { return std::string("项目不存在: ") + c.name; }

TEST(ErrorKindsTest, EachKindHasItsStatus) {
  for (const auto& c : kind_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_for(c.kind), c.status);
    try {
      c.raise(text_of_case(c));
      FAIL() << "nothing thrown";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      HttpError http = HttpError::from(e);
      EXPECT_EQ(http.status(), c.status);
      EXPECT_EQ(http.to_response().body, nlohmann::json({{"detail", text_of_case(c)}}).dump());
    }
  }
}

// A route's catch-all that turns whatever it caught into a 500: the refusal of a link it caught
// (a project folder or lock file leading out) still answers 409 with the text the route gave;
// any other error, another conflict too, keeps the 500 the route chose.
TEST(ErrorKindsTest, ACatchAllsFiveHundredOfALinkRefusalAnswersTheRefusal) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string prefix;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"a link refused", [] { throw ProjectFolderOutsideError("指向项目之外"); }, "读取失败: ", 409,
       "读取失败: 指向项目之外"},
      {"a link refused, no text given", [] { throw ProjectFolderOutsideError("指向项目之外"); }, "", 409,
       "指向项目之外"},
      {"another conflict", [] { throw ConflictError("文件已损坏"); }, "失败: ", 500, "失败: 文件已损坏"},
      {"another kind", [] { throw NotFoundError("不存在"); }, "失败: ", 500, "失败: 不存在"},
      {"no kind", [] { throw std::runtime_error("磁盘已满"); }, "失败: ", 500, "失败: 磁盘已满"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      try {
        c.raise();
      } catch (const std::exception& e) {
        throw HttpError(500, c.prefix.empty() ? std::string() : c.prefix + e.what());
      }
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.to_response().body, nlohmann::json({{"detail", c.detail}}).dump());
    }
  }
  // Outside any handler a 500 is the 500 asked for, and a conflict handled earlier is forgotten.
  try {
    throw ProjectFolderOutsideError("已处理");
  } catch (const ProjectFolderOutsideError&) {
  }
  EXPECT_EQ(HttpError(500, "内部错误").status(), 500);
}

TEST(ErrorKindsTest, EveryRouteKindAnswersThemAndMiddlewareSeesResponses) {
  App app;
  std::vector<int> seen;  // loop thread only
  app.add_middleware([&seen](Request& req, Next next) -> Task<Response> {
    Response res = co_await next(req);
    seen.push_back(res.status);
    co_return res;
  });
  auto raise_named = [](const Request& req) {
    for (const auto& c : kind_cases())
      if (req.path_param("kind") == c.name) c.raise(text_of_case(c));
    if (req.path_param("kind") == "other") throw std::runtime_error("no kind");
  };
  app.routes().get("/sync/{kind}", [raise_named](Request& req) {
    raise_named(req);
    return Response::text("ok");
  });
  app.routes().get("/async/{kind}", [raise_named](Request& req) -> Task<Response> {
    raise_named(req);
    co_return Response::text("ok");
  });
  app.routes().get("/guarded/{kind}", [](Request&) { return Response::text("ok"); },
                   {[raise_named](Request& req) { raise_named(req); }});
  app.routes().websocket("/ws/{kind}", [](WebSocket ws) -> Task<void> { co_await ws.accept(); },
                         {[raise_named](Request& req) { raise_named(req); }});
  qvtest::AppServer server(app);

  for (const auto& c : kind_cases()) {
    for (const char* route : {"/sync/", "/async/", "/guarded/"}) {
      std::string target = route + std::string(c.name);
      SCOPED_TRACE(target);
      seen.clear();
      auto r = qvtest::http_get(server.port(), target);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_EQ(r.body, nlohmann::json({{"detail", text_of_case(c)}}).dump());
      EXPECT_EQ(seen, std::vector<int>{c.status});
    }
    // A refused handshake answers the same status instead of 101.
    qvtest::WsClient ws(server.port(), "/ws/" + std::string(c.name));
    EXPECT_FALSE(ws.connected());
    EXPECT_EQ(ws.handshake_status(), c.status) << c.name;
    EXPECT_EQ(ws.handshake_body(), nlohmann::json({{"detail", text_of_case(c)}}).dump()) << c.name;
  }
  // Any other exception is no kind: a plain 500 that passes the middleware as an error.
  seen.clear();
  auto other = qvtest::http_get(server.port(), "/sync/other");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.body, "Internal Server Error");
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace quorvanel::http
