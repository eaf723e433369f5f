// The testing chat routes over a real server, mounted as the application mounts them: the
// status of the testing chat windows (a registered runner in a turn, per project, module and
// window; the start time of the chat slot), clearing every window with its runner and
// conversation, the conversation pages counted from the oldest message, the operate guard of
// the clear, and unknown or unsafe project ids.
#include "backend/chat/testing_chat_routes.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backend/agents/cli_task_manager.h"
#include "backend/app/router_mounts.h"
#include "backend/chat/window_manager.h"
#include "backend/foundation/stores/project_data.h"
#include "tests/backend/chat/toolless_runner.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/http_client.h"
#include "tests/support/project_fixture.h"
#include "tests/support/route_access.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr const char* kModule = "testing_chat";

class TestingChatRoutesTest : public ::testing::Test {
 protected:
  TestingChatRoutesTest() {
    project_data::save_projects(ojson{{"p1", {{"name", "P"}, {"path", p_.dir().string()}}}});
    read_token_ = qvtest::issue_bridge_token("htk_testing_chat_read", "read");
    server_.emplace([](http::App& app) { qvtest::take_peer_from_header(app, "x-chat-peer"); });
  }
  ~TestingChatRoutesTest() override {
    server_.reset();
    for (const RunnerKey& key : registered_) window_manager().runners()._remove_runner(key);
  }

  struct Answer {
    int status;
    ojson body;
  };
  Answer call(const std::string& method, const std::string& target, qvtest::HeaderList headers = {}) {
    auto r = qvtest::http_request(server_->port(), method, target, headers, "");
    return {r.status, r.body.empty() ? ojson(nullptr) : ojson::parse(r.body, nullptr, false)};
  }
  ojson ok(const std::string& method, const std::string& path) {
    Answer a = call(method, "/api/testing/p1" + path);
    EXPECT_EQ(a.status, 200) << method << " " << path << ": " << a.body.dump();
    return a.body;
  }
  std::string new_window(const std::string& module = kModule) {
    return window_manager().store().create_window(p_.dir(), module, "窗口")["id"].get<std::string>();
  }
  void add_messages(const std::string& window, int count, const std::string& prefix = "m") {
    for (int i = 1; i <= count; ++i)
      window_manager().conversations().save_conversation(p_.dir(), kModule, window,
                                         {{"role", "user"}, {"content", prefix + std::to_string(i)}});
  }
  // Registers a runner for the window as the chat socket would after starting it.
  std::shared_ptr<qvtest::ToolessRunner> register_runner(const std::string& project_id, const std::string& module,
                                                  const std::string& window) {
    auto runner = std::make_shared<qvtest::ToolessRunner>(p_.dir(), "testing_interactive");
    runner->start_interactive("", {});
    RunnerKey key = RunnerRegistry::_runner_key(project_id, module, window);
    window_manager().runners()._put_runner(key, RegisteredRunner{.runner = runner,
                                                       .callbacks = std::make_shared<WindowCallbackSlot>()});
    registered_.push_back(key);
    return runner;
  }

  qvtest::ProjectFixture p_;
  std::string read_token_;
  std::vector<RunnerKey> registered_;
  std::optional<qvtest::ShippedServer> server_;
};

TEST_F(TestingChatRoutesTest, StatusFollowsTheTurnsOfTheProjectsTestingChatRunners) {
  const std::string busy = new_window();
  const std::string quiet = new_window();
  ojson idle = ok("GET", "/chat/status");
  EXPECT_EQ(idle["status"], "idle");
  EXPECT_FALSE(idle.contains("started_at"));
  ASSERT_EQ(idle["windows"]["windows"].size(), 2u);
  EXPECT_EQ(idle["windows"]["active_window_id"], quiet);

  // Runners in a turn of another project and of another module of this project count for
  // nothing here; a live runner between turns neither.
  register_runner("p2", kModule, busy)->in_turn = true;
  register_runner("p1", "qa", busy)->in_turn = true;
  auto runner = register_runner("p1", kModule, busy);
  EXPECT_EQ(ok("GET", "/chat/status")["status"], "idle");

  runner->in_turn = true;
  struct Case {
    std::string query, status;
  } cases[] = {{"", "processing"}, {"?window_id=" + busy, "processing"}, {"?window_id=" + quiet, "idle"}};
  for (const Case& c : cases) EXPECT_EQ(ok("GET", "/chat/status" + c.query)["status"], c.status) << c.query;

  // The window list shows the live runner's window as active.
  ojson processing = ok("GET", "/chat/status");
  EXPECT_FALSE(processing.contains("started_at"));
  for (const auto& w : processing["windows"]["windows"])
    if (w["id"] == busy) EXPECT_EQ(w["state"], "active");

  // The start time of the chat slot, only while a turn runs.
  CliJob job = cli_task_manager().create_runner("p1", "testing_chat");
  const auto started = cli_task_manager().get_started_at("p1", "testing_chat");
  ASSERT_TRUE(started);
  EXPECT_EQ(ok("GET", "/chat/status")["started_at"], *started);
  EXPECT_FALSE(ok("GET", "/chat/status?window_id=" + quiet).contains("started_at"));
  runner->alive = false;  // a runner whose process ended is no longer in a turn
  EXPECT_EQ(ok("GET", "/chat/status")["status"], "idle");
  cli_task_manager().cleanup_task(job);
}

TEST_F(TestingChatRoutesTest, ClearDeletesEveryTestingChatWindowWithItsRunnerAndConversation) {
  const std::string first = new_window();
  const std::string second = new_window();
  const std::string other_module = new_window("qa");
  add_messages(first, 2);
  add_messages(second, 3);
  auto runner = register_runner("p1", kModule, first);
  runner->in_turn = true;

  EXPECT_EQ(ok("POST", "/chat/clear"), (ojson{{"success", true}}));
  ojson listed = window_manager().store().list_windows(p_.dir(), kModule);
  EXPECT_TRUE(listed["windows"].empty()) << listed.dump();
  EXPECT_TRUE(listed["active_window_id"].is_null());
  for (const auto& w : {first, second})
    EXPECT_FALSE(fs::exists(p_.dir() / ".kelvory" / kModule / "conversations" / (w + ".json"))) << w;
  EXPECT_FALSE(runner->alive);
  EXPECT_FALSE(window_manager().runners().get_runner_runtime("p1", kModule, first));
  EXPECT_EQ(window_manager().store().list_windows(p_.dir(), "qa")["windows"].size(), 1u);
  EXPECT_EQ(ok("GET", "/chat/status")["status"], "idle");
  // Nothing left to clear is no failure.
  EXPECT_EQ(ok("POST", "/chat/clear"), (ojson{{"success", true}}));
}

TEST_F(TestingChatRoutesTest, ConversationsArePagesOfTheFirstWindowFromTheOldestMessage) {
  EXPECT_EQ(ok("GET", "/chat/conversations"), (ojson{{"conversations", ojson::array()}, {"total", 0}}));

  const std::string later = new_window();
  add_messages(later, 2, "later");
  const std::string first = new_window();  // a new window goes to the front of the list
  add_messages(first, 30);
  window_manager().store().set_active_window(p_.dir(), kModule, later);

  auto contents = [](const ojson& answer) {
    std::vector<std::string> out;
    for (const auto& m : answer["conversations"]) out.push_back(m["content"].get<std::string>());
    return out;
  };
  auto range = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("m" + std::to_string(i));
    return out;
  };
  struct Case {
    std::string query;
    std::vector<std::string> messages;
  } cases[] = {
      {"", range(1, 20)},
      {"?offset=20&limit=20", range(21, 30)},
      {"?offset=5&limit=3", range(6, 8)},
      {"?offset=30", {}},
      {"?offset=40&limit=5", {}},
      {"?limit=0", {}},
  };
  for (const Case& c : cases) {
    ojson answer = ok("GET", "/chat/conversations" + c.query);
    EXPECT_EQ(contents(answer), c.messages) << c.query;
    EXPECT_EQ(answer["total"], 30) << c.query;
  }
  EXPECT_EQ(call("GET", "/api/testing/p1/chat/conversations?offset=-1").status, 422);
}

TEST_F(TestingChatRoutesTest, AccessAndProjectIds) {
  // A remote read token reads the chat but may not clear it.
  qvtest::HeaderList remote = {{"x-chat-peer", "10.0.0.5"}, {"Authorization", "Bearer " + read_token_}};
  EXPECT_EQ(call("GET", "/api/testing/p1/chat/status", remote).status, 200);
  EXPECT_EQ(call("GET", "/api/testing/p1/chat/conversations", remote).status, 200);
  EXPECT_EQ(call("POST", "/api/testing/p1/chat/clear", remote).status, 403);
  EXPECT_EQ(call("GET", "/api/testing/p1/chat/status", {{"x-chat-peer", "10.0.0.5"}}).status, 401);

  for (const char* route : {"GET /chat/status", "POST /chat/clear", "GET /chat/conversations"}) {
    const std::string text = route;
    const std::string method = text.substr(0, text.find(' '));
    const std::string path = text.substr(text.find(' ') + 1);
    Answer unknown = call(method, "/api/testing/p2" + path);
    EXPECT_EQ(unknown.status, 404) << route;
    EXPECT_EQ(unknown.body["detail"], "项目不存在") << route;
    EXPECT_EQ(call(method, "/api/testing/.." + path).status, 400) << route;
  }
}

}  // namespace
}  // namespace quorvanel
