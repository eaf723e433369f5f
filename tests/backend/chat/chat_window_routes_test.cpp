// The chat presets and window documents routes over a real server, mounted as the
// application mounts them: answers and messages, request validation (422), body limits, the
// operate guard of the changing routes and task lists that cannot be read. Remote clients are
// played through the header x-chat-peer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/chat/chat_presets_routes.h"
#include "backend/chat/window_documents_routes.h"
#include "backend/app/router_mounts.h"
#include "backend/chat/window_document_service.h"
#include "backend/foundation/stores/project_data.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/fresh_home.h"
#include "tests/support/http_client.h"
#include "tests/support/route_access.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using qvtest::HeaderList;
using qvtest::HttpResponse;

// Runs one server per test. The project record and the token are stored before the server is
// built, which is why server_ is an optional filled at the end of the constructor.
class ChatWindowRoutes : public ::testing::Test {
 protected:
  ChatWindowRoutes() {
    fs::create_directories(project_);
    project_data::save_projects(oj{{"p1", {{"name", "P"}, {"path", project_.string()}}}});
    read_token_ = qvtest::issue_bridge_token("htk_chat_read", "read");
    server_.emplace([](http::App& app) { qvtest::take_peer_from_header(app, "x-chat-peer"); });
  }
  // Destroys the server first, while the project path and the token still exist.
  ~ChatWindowRoutes() override { server_.reset(); }

  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                    HeaderList headers = {}) {
    // The content type is added only when there is a body. The headers were taken by value, so the
    // caller's list is not changed.
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return qvtest::http_request(server_->port(), method, target, headers, body);
  }
  // Acts as a client at another address holding a token with read scope only. Both parts matter:
  // the same address without a token gets 401, while with this token a changing route gets 403.
  HttpResponse remote(const std::string& method, const std::string& target, const std::string& body = {}) {
    return call(method, target, body, {{"x-chat-peer", "10.0.0.5"}, {"Authorization", "Bearer " + read_token_}});
  }
  static oj json_of(const HttpResponse& r) { return oj::parse(r.body); }
  // Works only where detail is a string. In a 422 answer it is a list of errors and get would
  // throw, so those checks go through json_of.
  static std::string detail(const HttpResponse& r) { return json_of(r)["detail"].get<std::string>(); }

  fs::path project_ = qvtest::home() / "proj";
  std::string read_token_;
  std::optional<qvtest::ShippedServer> server_;
};

// The count is in copies of s, not bytes: 121 copies of "标" are 363 bytes but one character over
// the title limit.
std::string repeated_route_text(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(ChatWindowRoutes, PresetLifecycle) {
  const std::string base = "/api/projects/p1/chat-presets";
  auto r = call("GET", base);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), oj::parse(R"({"presets": []})"));

  r = call("POST", base, oj{{"title", " 代码审查 "}, {"content", "请审查这次改动"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const oj preset = json_of(r)["preset"];
  EXPECT_EQ(preset["title"], "代码审查");
  const std::string id = preset["id"];
  // Compares the whole list with the preset returned by the POST, so both routes must give the
  // same fields and values.
  EXPECT_EQ(json_of(call("GET", base))["presets"], oj::array({preset}));

  // The body always carries both fields: a PATCH without content empties it, which is refused.
  r = call("PATCH", base + "/" + id, R"({"title": "新标题"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "内容 不能为空");
  r = call("PATCH", base + "/" + id, R"({"title": "新标题", "content": "新内容"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["preset"]["title"], "新标题");
  // The body is valid here, so the 404 can come only from the unknown id and not from the text
  // checks.
  EXPECT_EQ(call("PATCH", base + "/preset_nope", R"({"title": "a", "content": "b"})").status, 404);

  r = call("DELETE", base + "/" + id);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), (oj{{"ok", true}, {"deleted_id", id}}));
  // A second delete of the same id is an error, not a silent success.
  r = call("DELETE", base + "/" + id);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "常用问题不存在");

  // An unknown project and an unknown preset both answer 404; the message tells them apart.
  r = call("GET", "/api/projects/nope/chat-presets");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "项目不存在");
}

TEST_F(ChatWindowRoutes, PresetMessagesAndLimits) {
  const std::string base = "/api/projects/p1/chat-presets";
  // The over-long texts are one character past their limits. A missing title takes the same path
  // as a blank one, so it answers 400 and not 422.
  const struct {
    oj body;
    int status;
    const char* detail;
  } cases[] = {
      {oj{{"title", repeated_route_text("标", 121)}, {"content", "c"}}, 400, "标题 不能超过 120 字符"},
      {oj{{"title", "t"}, {"content", repeated_route_text("内", 12001)}}, 400, "内容 不能超过 12000 字符"},
      {oj{{"content", "c"}}, 400, "标题 不能为空"},
      {oj{{"title", "t"}, {"content", "  "}}, 400, "内容 不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    auto r = call("POST", base, c.body.dump());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(detail(r), c.detail);
  }
  // A title of another type fails request validation.
  auto r = call("POST", base, R"({"title": 5, "content": "c"})");
  EXPECT_EQ(r.status, 422);
  // The path in loc names the part of the request and then the field, so a client can tell which
  // input was refused.
  EXPECT_EQ(json_of(r)["detail"][0]["loc"], oj::array({"body", "title"}));
  // A body far beyond what the limits allow is cut off before it is read.
  r = call("POST", base, oj{{"title", "t"}, {"content", std::string(300 * 1024, 'x')}}.dump());
  // The content is 307,200 characters and would also break the 12,000 limit. Getting 413 and not
  // 400 shows that the size of the body is judged first.
  EXPECT_EQ(r.status, 413);

  // This also proves that the refused requests above stored nothing: with even one preset left
  // over, the hundredth POST would hit the limit and stop the test.
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(call("POST", base, oj{{"title", "t" + std::to_string(i)}, {"content", "c"}}.dump()).status, 200);
  r = call("POST", base, R"({"title": "one more", "content": "c"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "常用问题最多保留 100 条");
  EXPECT_EQ(json_of(call("GET", base))["presets"].size(), 100u);
}

TEST_F(ChatWindowRoutes, ChangingRoutesNeedTheOperateScope) {
  // Created by a local call without a token, so the PATCH and DELETE rows below have a real id to
  // aim at.
  const oj preset = json_of(call("POST", "/api/projects/p1/chat-presets", R"({"title": "t", "content": "c"})"))["preset"];
  const std::string id = preset["id"];
  // Both reads succeed with the same token, which shows that it is accepted and that the 403
  // answers below are about its scope.
  EXPECT_EQ(remote("GET", "/api/projects/p1/chat-presets").status, 200);
  EXPECT_EQ(remote("GET", "/api/projects/p1/window-documents?module=qa&window_id=w").status, 200);
  // The test writes neither docs/a.md nor a task list, yet those rows must answer 403 as well: the
  // guard replies before the targets are looked at.
  const struct {
    const char* method;
    std::string target;
    const char* body;
  } cases[] = {
      {"POST", "/api/projects/p1/chat-presets", R"({"title": "t", "content": "c"})"},
      {"PATCH", "/api/projects/p1/chat-presets/" + id, R"({"title": "t", "content": "c"})"},
      {"DELETE", "/api/projects/p1/chat-presets/" + id, ""},
      {"POST", "/api/projects/p1/window-documents/validation/manual-accept", R"({"task_ids": [1]})"},
      {"POST", "/api/projects/p1/window-documents/enqueue-tasks", R"({"module": "qa", "content": "c"})"},
      {"POST", "/api/projects/p1/window-documents/execute",
       R"({"module": "qa", "window_id": "w", "doc_path": "docs/a.md"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(remote(c.method, c.target, c.body).status, 403);
  }
  // Without any token the remote caller is not identified at all, so even a read is refused, with
  // 401 instead of 403.
  EXPECT_EQ(call("GET", "/api/projects/p1/chat-presets", "", {{"x-chat-peer", "10.0.0.5"}}).status, 401);
}

TEST_F(ChatWindowRoutes, WindowDocumentList) {
  // The file is on disk before it is registered and listed, which is what makes the missing flag
  // false.
  qvtest::write_file(project_ / "plan/plan-a.md", "# A\n");
  WindowDocumentRegistration d;
  d.project_id = "p1";
  d.module = "qa";
  d.window_id = "win_1";
  d.doc_path = "plan/plan-a.md";
  ASSERT_TRUE(register_window_document(project_, d));
  auto r = call("GET", "/api/projects/p1/window-documents?module=qa&window_id=win_1");
  ASSERT_EQ(r.status, 200);
  const oj out = json_of(r);
  EXPECT_EQ(out["total"], 1);
  ASSERT_EQ(out["documents"].size(), 1u);
  EXPECT_EQ(out["documents"][0]["doc_category"], "plan");
  // The registration sets no title. The listed one matches the file name without its extension,
  // not the heading "A" inside the file.
  EXPECT_EQ(out["documents"][0]["doc_title"], "plan-a");
  EXPECT_EQ(out["documents"][0]["missing"], false);

  // An absent parameter and an empty one are different errors: "missing" for the first,
  // "string_too_short" for the second.
  const struct {
    const char* target;
    const char* type;
    const char* param;
  } cases[] = {
      {"/api/projects/p1/window-documents?window_id=w", "missing", "module"},
      {"/api/projects/p1/window-documents?module=qa", "missing", "window_id"},
      {"/api/projects/p1/window-documents?module=&window_id=w", "string_too_short", "module"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    r = call("GET", c.target);
    ASSERT_EQ(r.status, 422);
    EXPECT_EQ(json_of(r)["detail"][0]["type"], c.type);
    // Two plain strings in braces build a JSON array, here ["query", "module"]. An object would
    // need each element to be a pair of its own.
    EXPECT_EQ(json_of(r)["detail"][0]["loc"], (oj{"query", c.param}));
  }
  r = call("GET", "/api/projects/nope/window-documents?module=qa&window_id=w");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "项目不存在");
}

TEST_F(ChatWindowRoutes, ManualAccept) {
  const std::string target = "/api/projects/p1/window-documents/validation/manual-accept";
  const fs::path list = project_ / ".kelvory/chat-execute-task-list.json";
  qvtest::write_file(list, R"([{"id": 2}])");
  // Ids may be numbers or numeric strings, and repeats are not merged: 2 and "2" give [2, 2] with
  // a total of 2. Id 99 is not in the list and is passed over without an error. No task_file is
  // sent, so the default list is used.
  auto r = call("POST", target, R"({"task_ids": [2, "2", 99]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r), oj::parse(R"({"ok": true, "accepted": [2, 2], "total": 2})"));
  // Reads the file again, because the answer alone would not show that the acceptance was saved.
  EXPECT_EQ(oj::parse(qvtest::read_file(list))[0]["validation_plan"]["status"], "manual_accepted");

  // The name of another list, a path that climbs out of the directory and an absolute path all get
  // the same refusal.
  for (const char* name : {"bug-task-list.json", "../chat-execute-task-list.json", "/etc/passwd"}) {
    SCOPED_TRACE(name);
    r = call("POST", target, oj{{"task_file", name}, {"task_ids", {1}}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail(r), "task_file 不合法");
  }
  // Wrong types stop at request validation with 422: a boolean is not taken as an id although a
  // numeric string is, a single string is not a list, and a file name must be text.
  for (const char* body : {R"({"task_ids": [true]})", R"({"task_ids": "2"})", R"({"task_file": 3})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(call("POST", target, body).status, 422);
  }
  // A list that cannot be read is refused with the reason and kept as it is.
  qvtest::write_file(list, "[{\"id\": 2},");
  r = call("POST", target, R"({"task_ids": [2]})");
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(detail(r).find("chat-execute-task-list.json"), std::string::npos) << r.body;
  // The damaged text must survive unchanged; writing a fresh list over it would lose the user's
  // tasks.
  EXPECT_EQ(qvtest::read_file(list), "[{\"id\": 2},");
  // The list on disk is still damaged here, so 413 instead of 409 shows that the body limit
  // applies before the list is read.
  EXPECT_EQ(call("POST", target, oj{{"task_ids", oj::array({std::string(300 * 1024, '1')})}}.dump()).status, 413);
}

}  // namespace
}  // namespace quorvanel
