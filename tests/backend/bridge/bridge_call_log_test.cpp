// The call log: what the logging wrapper records of a request and what it skips, the names it
// gives (action, summary, project id), reading back with limit and filters, rotation at the
// size cap, clearing, and that no raw token reaches the file.
#include "backend/bridge/bridge_call_log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "backend/app/router_mounts.h"
#include "backend/bridge/bridge_operations.h"
#include "backend/foundation/requests/auth.h"
#include "backend/http/response.h"
#include "tests/support/log_capture.h"
#include "backend/utils/process_object.h"
#include "tests/backend/bridge/bridge_fixture.h"
#include "tests/support/test_support.h"

namespace quorvanel::bridge {
namespace {

namespace fs = std::filesystem;

TEST(CallLogNames, ActionsFollowTheMethodAndThePath) {
  struct Case {
    const char* method;
    const char* path;
    const char* action;
  };
  const Case cases[] = {
      {"GET", "/projects", "projects.list"},
      {"GET", "/projects/3fa85f64", "projects.get"},
      {"POST", "/projects", "projects.create"},
      {"DELETE", "/projects/3fa85f64", "projects.delete"},
      {"POST", "/projects/3fa85f64/start", "start.send"},
      {"POST", "/projects/3fa85f64/milestone/resume", "milestone.resume"},
      {"GET", "/projects/3fa85f64/features", "features.get"},
      {"POST", "/projects/3fa85f64/chat", "chat.send"},
      {"POST", "/projects/3fa85f64/attachments", "attachments.send"},
      {"GET", "/projects/3fa85f64/deliberation", "deliberation.get"},
      {"POST", "/projects/3fa85f64/deliberation/dlb_a1b2/summary/cancel", "deliberation.cancel"},
      {"PATCH", "/projects/3fa85f64/documents/doc_1a2b", "documents.update"},
      {"POST", "/projects/3fa85f64/product/stages/3/complete", "product.complete"},
      {"POST", "/projects/3fa85f64/operations/op_0123456789abcdef/cancel", "operations.cancel"},
      {"GET", "/runtime-check", "runtime-check.list"},
      {"POST", "/tokens", "tokens.create"},
      {"DELETE", "/tokens/htk_0123456789ab", "tokens.delete"},
      {"PUT", "/tokens", "tokens.update"},
      {"GET", "/projects/3fa85f64/", "projects.get"},
      {"OPTIONS", "/tokens/htk_0123456789ab", "tokens.options"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call_log_action(c.method, std::string(kBridgePrefix) + c.path), c.action) << c.method << " " << c.path;
  // Without "v1" only the last two segments count; with nothing kept, the method.
  EXPECT_EQ(call_log_action("GET", "/a/b/c"), "b.c");
  EXPECT_EQ(call_log_action("POST", std::string(kBridgePrefix)), "post");
  EXPECT_EQ(call_log_action("GET", std::string(kBridgePrefix) + "/op_0123456789abcdef"), "get");
}

TEST(CallLogNames, IdentifierSegments) {
  struct Case {
    const char* segment;
    bool dynamic;
  };
  const Case cases[] = {
      {"op_0123", true},    {"delib_x", true},     {"session_x", false}, {"_abcde", false}, {"a_b", false},
      {"deadbeef", true},   {"DEADBEEF", true},    {"abc-1234", true},   {"abcdefg", false}, {"v1", false},
      {"v2", false},        {"v3", true},          {"stage2", true},     {"projects", false}, {"cross-analyze", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_dynamic_segment(c.segment), c.dynamic) << c.segment;
}

TEST(CallLogNames, ProjectIdsAndSummaries) {
  const std::string p = std::string(kBridgePrefix);
  EXPECT_EQ(call_log_project_id(p + "/projects/abc/chat"), "abc");
  EXPECT_EQ(call_log_project_id(p + "/projects/status"), "");
  EXPECT_EQ(call_log_project_id(p + "/projects"), "");
  EXPECT_EQ(call_log_project_id(p + "/operations"), "");
  struct Case {
    const char* method;
    const char* path;
    const char* summary;
  };
  const Case cases[] = {
      {"GET", "/projects", "列出项目"},
      {"POST", "/projects/abc/stop", "停止项目"},
      {"POST", "/projects/abc/deliberation", "创建博弈会话"},
      {"GET", "/projects/abc", "查看项目详情"},
      {"GET", "/projects/abc/", "查看项目详情"},
      {"DELETE", "/projects/abc", "DELETE projects/abc"},
      {"POST", "/tokens", "POST v1/tokens"},
  };
  for (const Case& c : cases) EXPECT_EQ(call_log_request_summary(c.method, p + c.path), c.summary) << c.path;
}

TEST(CallLogFile, ARecordIsOneLineWithTheKeysInOrder) {
  log_videru_call({.token_name = "phone", .project_id = "p1", .channel = "product", .action = "chat.send",
                   .scope = "operate", .status = "success", .duration_ms = 12, .request_summary = "发送",
                   .related_ids = {{"window_id", "w1"}}});
  const std::string text = qvtest::read_file(call_log_file());
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find(R"("source": "unknown", "project_id": "p1")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("request_summary": "发送")"), std::string::npos) << "non-ASCII is kept";
  EXPECT_NE(text.find(R"("related_ids": {"window_id": "w1"}, "error": null})"), std::string::npos) << text;
  const auto record = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "time", "token_name", "source", "project_id", "channel", "action", "scope",
                                            "status", "duration_ms", "request_summary", "result_summary", "operation_id",
                                            "related_ids", "error"}));
  EXPECT_EQ(record["id"].get<std::string>().size(), 17u);
  EXPECT_EQ(record["time"].get<std::string>().size(), 20u);
}

TEST(CallLogFile, ReadingTakesTheNewestMatchesAndSkipsDamagedLines) {
  for (int i = 0; i < 6; ++i)
    log_videru_call({.token_name = "t", .project_id = i % 2 ? "odd" : "even", .channel = i < 3 ? "product" : "qa",
                     .action = "a" + std::to_string(i), .status = "success"});
  // A torn line and a blank one in the middle are skipped.
  {
    std::ofstream out(call_log_file(), std::ios::app);
    out << "{\"id\": \"half\n\n";
  }
  log_videru_call({.token_name = "t", .project_id = "even", .channel = "qa", .action = "a6", .status = "success"});
  auto actions = [](const nlohmann::ordered_json& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs) out.push_back(r["action"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(actions(read_call_logs(100, "", "")), (V{"a6", "a5", "a4", "a3", "a2", "a1", "a0"}));
  EXPECT_EQ(actions(read_call_logs(2, "", "")), (V{"a6", "a5"}));
  EXPECT_EQ(actions(read_call_logs(0, "", "")), (V{"a6"})) << "the limit is tested after a record is taken";
  EXPECT_EQ(actions(read_call_logs(-5, "odd", "")), (V{"a5"}));
  EXPECT_EQ(actions(read_call_logs(100, "even", "qa")), (V{"a6", "a4"}));
  EXPECT_EQ(actions(read_call_logs(100, "", "product")), (V{"a2", "a1", "a0"}));
  EXPECT_EQ(actions(read_call_logs(100, "", "diagnostics")), V{});
  // A filter with characters the writer escapes, or writes as they are, still matches.
  log_videru_call({.token_name = "t", .project_id = "项目\"x\\", .action = "a7", .status = "success"});
  EXPECT_EQ(actions(read_call_logs(100, "项目\"x\\", "")), (V{"a7"}));
  EXPECT_EQ(actions(read_call_logs(100, "项目", "")), V{});
}

// With a small cap the file rotates, two old copies are kept, and reading goes on into them.
TEST(CallLogFile, RotatesAtTheCapAndReadsOnIntoTheOldCopies) {
  make_process_object<CallLog>(CallLogOptions{.max_bytes = 2000, .keep = 2});
  const size_t line = call_log_line({.token_name = "t", .action = "a00", .status = "success"}).size() + 17 + 20;
  const int count = static_cast<int>(3 * 2000 / line) + 5;  // more than three files hold
  for (int i = 0; i < count; ++i) log_videru_call({.token_name = "t", .action = "a" + std::to_string(100 + i), .status = "success"});
  const fs::path file = call_log_file();
  for (const fs::path& f : {file, fs::path(file.string() + ".1"), fs::path(file.string() + ".2")}) {
    ASSERT_TRUE(fs::exists(f)) << f;
    EXPECT_LE(fs::file_size(f), 2000u) << f;
  }
  EXPECT_FALSE(fs::exists(file.string() + ".3"));

  const auto logs = read_call_logs(500, "", "");
  ASSERT_GT(logs.size(), 2000 / line * 2);
  // Newest first and without a gap across the files.
  for (size_t i = 0; i < logs.size(); ++i) EXPECT_EQ(logs[i]["action"], "a" + std::to_string(100 + count - 1 - static_cast<int>(i)));
  EXPECT_LT(logs.size(), static_cast<size_t>(count)) << "the oldest went with the third copy";

  clear_call_logs();
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_FALSE(fs::exists(file.string() + ".1"));
  EXPECT_FALSE(fs::exists(file.string() + ".2"));
  EXPECT_TRUE(read_call_logs(10, "", "").empty());
}

// Appends from many threads while the file rotates: every line whole, none lost.
TEST(CallLogFile, ConcurrentAppendsStayWholeLinesAcrossRotations) {
  make_process_object<CallLog>(CallLogOptions{.max_bytes = 20000, .keep = 100});
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        log_videru_call({.token_name = "t" + std::to_string(t), .action = std::to_string(i), .status = "success",
                         .error = std::string(static_cast<size_t>(i), 'e')});
    });
  for (auto& thread : threads) thread.join();
  size_t lines = 0, files = 0;
  for (const auto& entry : fs::directory_iterator(call_log_file().parent_path())) {
    if (entry.path().filename().string().rfind("videru_call_logs.jsonl", 0) != 0) continue;
    ++files;
    EXPECT_LE(entry.file_size(), 20000u);
    std::istringstream in(qvtest::read_file(entry.path()));
    for (std::string line; std::getline(in, line); ++lines) EXPECT_TRUE(nlohmann::json::accept(line)) << line.substr(0, 80);
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEach));
  EXPECT_GT(files, 10u);
}

TEST(CallLogFile, ReadsBackwardsAcrossBlocksAndSkipsOverlongLines) {
  // Some 450 KB of records: lines straddle the reading blocks.
  const std::string long_error(5000, 'x');
  for (int i = 0; i < 200; ++i) {
    log_videru_call({.token_name = "t", .action = "a" + std::to_string(i), .status = "failed", .error = long_error});
    if (i == 100) {  // a line longer than any record, in the middle
      std::ofstream out(call_log_file(), std::ios::app);
      out << R"({"action": ")" << std::string(3u << 20, 'y') << "\"}\n";
    }
  }
  const auto logs = read_call_logs(500, "", "");
  ASSERT_EQ(logs.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(logs[i]["action"], "a" + std::to_string(199 - i));
  EXPECT_EQ(logs[0]["error"].get<std::string>().size(), 2000u) << "errors are cut short";
}

TEST(CallLogFile, AWriteFailureIsOnlyLogged) {
  qvtest::LogCapture captured("videru_call_log");
  fs::create_directories(call_log_file());  // a folder where the file should be
  log_videru_call({.token_name = "t", .action = "a", .status = "success"});
  EXPECT_TRUE(read_call_logs(10, "", "").empty());
  const auto warnings = captured.at(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Failed to write videru call log: ", 0), 0u) << warnings[0];
}

// The wrapper around coroutine routes (the chat routes are such): the outcome passes through
// unchanged and is recorded, and a route that wrote its own record is not recorded twice.
TEST(CallLogWrapper, CoroutineRoutesAreRecordedWithTheirOutcome) {
  http::Router joined{std::string(kBridgePrefix)};
  joined.get("/projects/p9/ok", [](http::Request&) -> http::Task<http::Response> {
    co_return http::Response::ordered_json({{"error", "项目不存在"}});
  });
  joined.get("/projects/p9/conflict", [](http::Request&) -> http::Task<http::Response> {
    throw http::HttpError(409, "busy");
    co_return http::Response::empty(204);
  });
  joined.post("/projects/p9/boom", [](http::Request&) -> http::Task<http::Response> {
    throw std::runtime_error("boom");
    co_return http::Response::empty(204);
  });
  joined.post("/projects/p9/own", [](http::Request& req) -> http::Task<http::Response> {
    mark_call_logged(req);
    co_return http::Response::empty(204);
  }, {auth::RequireVideruToken("operate")});
  http::App app;
  router_mounts::mount(app, logged_routes(joined), router_mounts::MountGuard::open);
  qvtest::AppServer server(app);
  const std::string raw = qvtest::issue_bridge_token("htk_a", "operate");
  const qvtest::HeaderList bearer{{"Authorization", "Bearer " + raw}};
  const std::string p = std::string(kBridgePrefix) + "/projects/p9/";
  EXPECT_EQ(qvtest::http_request(server.port(), "GET", p + "ok", bearer).status, 200);
  qvtest::HttpResponse conflict = qvtest::http_request(server.port(), "GET", p + "conflict", bearer);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(nlohmann::json::parse(conflict.body)["detail"], "busy");
  EXPECT_EQ(qvtest::http_request(server.port(), "POST", p + "boom", bearer).status, 500);
  EXPECT_EQ(qvtest::http_request(server.port(), "POST", p + "own", bearer).status, 204);

  const auto logs = read_call_logs(10, "", "");
  ASSERT_EQ(logs.size(), 3u) << logs.dump(1);
  EXPECT_EQ(logs[0]["action"], "boom.send");
  EXPECT_EQ(logs[0]["error"], "boom");
  EXPECT_EQ(logs[1]["status"], "failed");
  EXPECT_EQ(logs[1]["error"], "busy");
  EXPECT_EQ(logs[2]["status"], "success");
  EXPECT_EQ(logs[2]["project_id"], "p9");
}

using CallLogRoutesTest = BridgeTest;

TEST_F(CallLogRoutesTest, TheWrapperRecordsTokenCallsAndSkipsTheRest) {
  const std::string read = token_of("read", "phone");
  const std::string operate = token_of("operate", "laptop");
  auto op = operation_store().create("p1", "product", "chat.send");
  operation_store().complete(op.operation_id);
  ASSERT_FALSE(fs::exists(call_log_file())) << "the token creations from this computer left no record";

  struct Step {
    std::string token;
    bool from_remote;
    std::string method;
    std::string path;
  };
  const Step steps[] = {
      {read, true, "GET", "/projects/p1/operations/" + op.operation_id},          // skipped: an operation read
      {read, true, "GET", "/operations"},                                          // skipped
      {"", false, "GET", "/call-logs"},                                            // skipped
      {"", false, "POST", "/projects/p1/start"},                                   // refused without a token
      {"vdr_" + std::string(64, '1'), true, "POST", "/projects/p1/start"},         // unknown token
      {read, true, "POST", "/projects/p1/operations/" + op.operation_id + "/cancel"},  // 403: failed
      {operate, true, "POST", "/projects/p1/operations/" + op.operation_id + "/cancel"},  // 200 error object
      {operate, true, "GET", "/projects/p1/product/stages"},                        // 404: failed
      {operate, false, "POST", "/projects/p1/start"},                              // local with a token: named
  };
  for (const Step& s : steps) call(s.method, s.path, s.token, "", s.from_remote);

  const auto logs = nlohmann::ordered_json::parse(local("GET", "/call-logs").body)["logs"];
  ASSERT_EQ(logs.size(), 4u) << logs.dump(1);
  const auto& scope_refusal = logs[3];
  EXPECT_EQ(scope_refusal["token_name"], "phone");
  EXPECT_EQ(scope_refusal["source"], "gateway");
  EXPECT_EQ(scope_refusal["scope"], "read");
  EXPECT_EQ(scope_refusal["project_id"], "p1");
  EXPECT_EQ(scope_refusal["action"], "operations.cancel");
  EXPECT_EQ(scope_refusal["request_summary"], "取消操作");
  EXPECT_EQ(scope_refusal["status"], "failed");
  EXPECT_EQ(scope_refusal["error"], "Token scope 'read' insufficient, requires 'operate'");
  EXPECT_EQ(logs[2]["status"], "success") << "an error object with 200 is a success";
  EXPECT_TRUE(logs[2]["error"].is_null());
  EXPECT_EQ(logs[1]["action"], "product.stages");
  EXPECT_EQ(logs[1]["status"], "failed");
  EXPECT_EQ(logs[1]["error"], "Project p1 not found");
  EXPECT_EQ(logs[0]["token_name"], "laptop");
  EXPECT_EQ(logs[0]["action"], "start.send");
  EXPECT_EQ(logs[0]["channel"], "");
  EXPECT_EQ(logs[0]["related_ids"], nlohmann::ordered_json::object());

  // The raw tokens are nowhere in the file.
  const std::string text = qvtest::read_file(call_log_file());
  for (const std::string& raw : {read, operate}) EXPECT_EQ(text.find(raw.substr(4)), std::string::npos);
}

TEST_F(CallLogRoutesTest, ATokenWithoutANameLeavesNoRecord) {
  const std::string raw = create_token({{"name", ""}, {"scope", "operate"}})["token"].get<std::string>();
  EXPECT_EQ(remote("POST", "/projects/p1/operations/op_0000000000000000/cancel", raw).status, 404);
  EXPECT_FALSE(fs::exists(call_log_file()));
}

TEST_F(CallLogRoutesTest, ListAndClear) {
  const std::string read = token_of("read");
  const std::string dangerous = token_of("dangerous");
  for (int i = 0; i < 3; ++i) log_videru_call({.token_name = "t", .project_id = "p" + std::to_string(i), .action = "x", .status = "success"});

  EXPECT_EQ(nlohmann::json::parse(remote("GET", "/call-logs?limit=2", read).body)["logs"].size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(remote("GET", "/call-logs?project_id=p1", read).body)["logs"].size(), 1u);
  EXPECT_EQ(remote("GET", "/call-logs?limit=501", read).status, 422);
  EXPECT_EQ(remote("GET", "/call-logs?limit=many", read).status, 422);

  qvtest::HttpResponse cleared = remote("DELETE", "/call-logs", dangerous);
  ASSERT_EQ(cleared.status, 200);
  EXPECT_EQ(nlohmann::json::parse(cleared.body), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(nlohmann::json::parse(local("GET", "/call-logs").body)["logs"], nlohmann::json::array());
  // The clear leaves no record of its own.
  EXPECT_EQ(fs::file_size(call_log_file()), 0u);

  // A missing file stays missing.
  fs::remove(call_log_file());
  EXPECT_EQ(remote("DELETE", "/call-logs", dangerous).status, 200);
  EXPECT_FALSE(fs::exists(call_log_file()));
}

}  // namespace
}  // namespace quorvanel::bridge
