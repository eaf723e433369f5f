// The task box routes and its push socket over real sockets: answers and their texts, cancels
// routed to the job owners' hooks, input handed on and never logged, the access guards, the
// snapshot first while the box changes, and a listener that overflows being closed.
#include "backend/projects/task_queue.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "backend/foundation/requests/auth.h"
#include "backend/app/app_shell.h"
#include "backend/projects/task_job_hooks.h"
#include "backend/projects/task_queue_service.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/random_id.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/fresh_home.h"
#include "tests/support/http_client.h"
#include "tests/support/test_support.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Runs `op` on the server's loop (where the box lives) and waits for its result.
template <class F>
auto on_box(F op) {
  // An empty future, or ten seconds without a result, becomes an exception, so a stuck loop fails
  // the test instead of hanging it. Call this only from a thread other than the loop's own, since
  // waiting there would block the very work being waited for.
  auto future = task_queue().run_threadsafe(std::move(op));
  if (!future || future->wait_for(10s) != std::future_status::ready) throw std::runtime_error("the loop ran nothing");
  return future->get();
}

// GoogleTest builds a new fixture for each test, so each one runs against its own server. The
// helpers act either as an HTTP client (post) or directly on the box through on_box (create,
// status), which lets a test compare what a route answered with what the box really holds.
class TaskRoutesTest : public ::testing::Test {
 protected:
  TaskRoutesTest() {
    server_ = std::make_unique<qvtest::ShippedServer>();
  }
  ~TaskRoutesTest() override { server_.reset(); }

  // Creation and the optional detail run inside one on_box call, so no other work on the loop
  // comes between them. A null detail leaves the task as it was created.
  std::string create(const std::string& type, bool cancelable = true, ordered_json detail = nullptr) {
    return on_box([=](TaskQueueManager& box) {
      NewTask t{.project_id = "p1", .project_name = "商城", .type = type};
      t.cancelable = cancelable;
      std::string id = box.create_or_get_task(t).id();
      if (!detail.is_null()) box.update_task(id, {.detail = detail});
      return id;
    });
  }
  // Reads the box itself rather than a route, so a wrong answer from a route cannot hide the real
  // state. An unknown id makes value() throw, which fails the test.
  std::string status(const std::string& id) {
    return on_box([=](TaskQueueManager& box) { return text_field(box.get_task(id).value(), "status"); });
  }
  // Refusals by the box are also answered with 200 and carry "ok": false in the body, so this
  // helper expects 200 throughout. Requests meant to end in 403 or 422 go through http_request
  // directly. The check is an EXPECT because the ASSERT macros cannot be used in a function that
  // returns a value.
  ordered_json post(const std::string& target, const std::string& body = "", const qvtest::HeaderList& headers = {}) {
    auto r = qvtest::http_request(port(), "POST", target, headers, body);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return ordered_json::parse(r.body);
  }
  int port() const { return server_->port(); }

  std::unique_ptr<qvtest::ShippedServer> server_;
};

TEST_F(TaskRoutesTest, QueriesAndTheirTexts) {
  // The raw body is compared here, which also pins the compact form of the JSON.
  EXPECT_EQ(qvtest::http_get(port(), "/api/tasks").body, R"({"tasks":[]})");
  std::string id = create("add_requirement");
  auto list = ordered_json::parse(qvtest::http_get(port(), "/api/tasks").body);
  ASSERT_EQ(list["tasks"].size(), 1u);
  EXPECT_EQ(list["tasks"][0]["id"], id);
  // ordered_json keeps the members in the order they were sent, so begin() is the first key on the
  // wire; plain json would sort them.
  EXPECT_EQ(list["tasks"][0].begin().key(), "id");
  auto one = ordered_json::parse(qvtest::http_get(port(), "/api/tasks/" + id).body);
  EXPECT_EQ(one["task"]["project_name"], "商城");
  EXPECT_EQ(qvtest::http_get(port(), "/api/tasks/nope").body, R"({"error":"任务不存在"})");

  // A fresh task has nothing waiting for an action, and the route gives one shared text for that
  // and for an unknown id.
  EXPECT_EQ(post("/api/tasks/" + id + "/resolve-action"),
            ordered_json::parse(R"({"ok": false, "error": "任务不存在或没有待处理操作"})"));
  EXPECT_EQ(post("/api/tasks/" + id + "/stdin", R"({"input": "y"})"),
            ordered_json::parse(R"({"ok": false, "error": "该任务类型不支持输入"})"));
  EXPECT_EQ(post("/api/tasks/nope/stdin", R"({})"), ordered_json::parse(R"({"ok": false, "error": "任务不存在"})"));
  // The key in the message joins the type of the task and the action from the path, here
  // "add_requirement" and "cancel". The request has no body, which the route accepts.
  EXPECT_EQ(post("/api/tasks/" + id + "/actions/cancel"),
            ordered_json::parse(R"({"ok": false, "error": "未注册任务操作: add_requirement.cancel"})"));
  EXPECT_EQ(post("/api/tasks/" + id + "/actions/cancel", R"({"payload": {"why": "x"}})")["ok"], false);
  EXPECT_EQ(post("/api/tasks/nope/actions/cancel"), ordered_json::parse(R"({"ok": false, "error": "任务不存在"})"));
  // A payload that is no object is rejected as a malformed request. Action x is not registered
  // either, yet the answer is 422 and not the 200 with an error text, so the body is checked
  // before the action is looked up.
  EXPECT_EQ(qvtest::http_request(port(), "POST", "/api/tasks/" + id + "/actions/x", {}, R"({"payload": 3})").status, 422);

  // Completing with requires_action leaves something to resolve on a finished task, so the route
  // that refused above now answers ok.
  std::string done = on_box([](TaskQueueManager& box) {
    std::string t = box.create_or_get_task({.project_id = "p2", .project_name = "x", .type = "runtime_import_analysis"}).id();
    box.complete_task(t, {.requires_action = true});
    return t;
  });
  EXPECT_EQ(post("/api/tasks/" + done + "/resolve-action"), ordered_json::parse(R"({"ok": true})"));
}

TEST_F(TaskRoutesTest, CancelGoesToTheOwnersHookOfTheType) {
  std::vector<std::string> seen;  // "type:status the owner saw"
  // The hook reads the status from the box and not from the task it was handed, so seen records
  // whether the cancelled mark was set before or after the owner was asked. The value it returns
  // tells the route whether the job was reached.
  auto hook = [&](bool reached) {
    return [&, reached](ordered_json task) -> http::Task<bool> {
      seen.push_back(text_field(task, "type") + ":" + text_field(task_queue().get_task(text_field(task, "id")).value(), "status"));
      co_return reached;
    };
  };
  task_job_hooks().register_cancel_hook("issue_intake", hook(true));
  task_job_hooks().register_cancel_hook("dev_execution", hook(true));
  task_job_hooks().register_cancel_hook("runtime_prepare", hook(false));
  task_job_hooks().register_cancel_hook("runtime_install", hook(true));

  struct Case {
    const char* type;
    bool cancelable;
    const char* answer;
    const char* status_after;
    const char* owner_saw;  // "" when no hook ran
  };
  // The rows differ in who acts first and in what a refusal leaves behind. The runtime_prepare
  // hook returns false, so the route reports failure and the task stays pending; the
  // runtime_install hook returns true and the mark follows. A task that is not cancelable is
  // refused and stays pending.
  const Case cases[] = {
      {"issue_intake", true, R"({"ok": true})", "cancelled", "issue_intake:pending"},    // owner first
      {"dev_execution", true, R"({"ok": true})", "cancelled", "dev_execution:cancelled"},  // marked first
      {"runtime_build", true, R"({"ok": true})", "cancelled", ""},                        // no owner: only marked
      {"runtime_prepare", true, R"({"ok": false, "error": "运行时任务已结束或无法取消"})", "pending", "runtime_prepare:pending"},
      {"runtime_install", true, R"({"ok": true})", "cancelled", "runtime_install:pending"},
      {"dev_requirements", false, R"({"ok": false, "error": "该任务不支持取消"})", "pending", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Without this, calls recorded for earlier rows would show up in the comparison for this one.
    seen.clear();
    std::string id = create(c.type, c.cancelable);
    EXPECT_EQ(post("/api/tasks/" + id + "/cancel"), ordered_json::parse(c.answer));
    EXPECT_EQ(status(id), c.status_after);
    // An empty owner_saw has to become an empty vector; a vector holding one empty string would
    // mean that a hook ran once.
    EXPECT_EQ(seen, std::string(c.owner_saw).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.owner_saw});
  }
  // Runtime jobs without an owner's hook cannot be reached: the task stays as it is.
  std::string orphan = on_box([](TaskQueueManager& box) {
    NewTask t{.project_id = "p9", .project_name = "x", .type = "runtime_install"};
    t.cancelable = true;
    return box.create_or_get_task(t).id();
  });
  // The empty function takes the place of the hook that returned true in the table, so the type
  // that was cancelled there is refused here. Compare runtime_build, which had no owner and was
  // simply marked.
  task_job_hooks().register_cancel_hook("runtime_install", {});
  EXPECT_EQ(post("/api/tasks/" + orphan + "/cancel"),
            ordered_json::parse(R"({"ok": false, "error": "运行时任务已结束或无法取消"})"));
  EXPECT_EQ(status(orphan), "pending");

  // A second cancel finds the task ended; the owner is still asked first.
  std::string intake = on_box([](TaskQueueManager& box) {
    NewTask t{.project_id = "p3", .project_name = "x", .type = "issue_intake"};
    t.cancelable = true;
    return box.create_or_get_task(t).id();
  });
  EXPECT_EQ(post("/api/tasks/" + intake + "/cancel"), ordered_json::parse(R"({"ok": true})"));
  // Drops the entry of the first cancel, so what follows shows the second one alone. The hook then
  // sees "cancelled", and although it returns true the answer is still an error, because the task
  // had already ended.
  seen.clear();
  EXPECT_EQ(post("/api/tasks/" + intake + "/cancel"),
            ordered_json::parse(R"({"ok": false, "error": "任务已结束，无法取消"})"));
  EXPECT_EQ(seen, std::vector<std::string>{"issue_intake:cancelled"}) << "the owner is still asked first";
  EXPECT_EQ(post("/api/tasks/nope/cancel"), ordered_json::parse(R"({"ok": false, "error": "任务不存在"})"));
}

TEST_F(TaskRoutesTest, GuardsByScope) {
  std::string id = create("dev_execution");
  // Stores a token with the given scope and returns its raw text for the Authorization header. The
  // list keeps the hash only, so the raw value must be taken from here.
  auto issue = [](const std::string& scope) {
    std::string raw = std::string(auth::BRIDGE_TOKEN_PREFIX) + random_hex(32);
    auth::update_tokens([&](ordered_json& tokens) {
      tokens.push_back({{"id", "t-" + scope}, {"name", scope}, {"token_hash", auth::_hash_token(raw)},
                        {"scope", scope}, {"expires_at", nullptr}, {"last_used_at", nullptr}});
    });
    return raw;
  };
  std::string reader = issue("read"), operator_token = issue("operate");
  // The test connects to the same local port as before; the foreign Host header alone makes the
  // request count as remote, and without a token it gets 403.
  qvtest::HeaderList remote = {{"Host", "tasks.example"}};
  EXPECT_EQ(qvtest::http_get(port(), "/api/tasks", remote).status, 403);
  qvtest::HeaderList read_headers = {{"Host", "tasks.example"}, {"Authorization", "Bearer " + reader}};
  qvtest::HeaderList operate_headers = {{"Host", "tasks.example"}, {"Authorization", "Bearer " + operator_token}};
  EXPECT_EQ(qvtest::http_get(port(), "/api/tasks", read_headers).status, 200);
  EXPECT_EQ(qvtest::http_get(port(), "/api/tasks/" + id, read_headers).status, 200);
  // Reading is allowed with this token, changing is not. Action x exists nowhere, yet it gets 403
  // too, so the guard answers before the route looks at the action.
  for (const char* route : {"/cancel", "/resolve-action", "/actions/x"}) {
    SCOPED_TRACE(route);
    EXPECT_EQ(qvtest::http_request(port(), "POST", "/api/tasks/" + id + route, read_headers).status, 403);
  }
  EXPECT_EQ(qvtest::http_request(port(), "POST", "/api/tasks/" + id + "/stdin", read_headers, "{}").status, 403);
  // The refused cancel must not have touched the task, whatever status code was sent.
  EXPECT_EQ(status(id), "pending");
  EXPECT_EQ(qvtest::http_request(port(), "POST", "/api/tasks/" + id + "/cancel", operate_headers).body, R"({"ok":true})");
}

TEST_F(TaskRoutesTest, SocketRefusesARemotePeerBeforeTheHandshake) {
  qvtest::WsClient remote(port(), "/ws/tasks", {{"Host", "tasks.example"}});
  EXPECT_FALSE(remote.connected());
  // The refusal is an ordinary HTTP status in place of the upgrade, so this client never gets a
  // frame.
  EXPECT_EQ(remote.handshake_status(), 403);
  qvtest::WsClient local(port(), "/ws/tasks");
  ASSERT_TRUE(local.connected());
  // The snapshot is sent without being asked for, even when the box is empty.
  EXPECT_EQ(local.receive_text().value_or(""), R"({"type":"snapshot","tasks":[]})");
}

TEST_F(TaskRoutesTest, SnapshotComesFirstWhileTheBoxChanges) {
  std::string id = create("dev_execution");
  on_box([&](TaskQueueManager& box) { return box.update_task(id, {.status = "running"}); });
  std::atomic<bool> done{false};
  // Updates run while the clients connect, so connections can fall between two of them. Progress
  // climbs from 0.001 to 1.0, which makes a swapped pair visible as a drop. The last step waits
  // for the loop through on_box, so a finished join means the task has ended.
  std::thread updater([&] {
    for (int i = 1; i <= 1000; ++i) task_queue().update_task_threadsafe(id, {{"progress", i / 1000.0}, {"message", std::to_string(i)}});
    on_box([&](TaskQueueManager& box) { return box.complete_task(id, {.message = "完成"}); });
    done = true;
  });
  std::vector<std::unique_ptr<qvtest::WsClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<qvtest::WsClient>(port(), "/ws/tasks"));
    // Spreads the connections over the updater's run instead of opening them all at one moment.
    std::this_thread::sleep_for(1ms);
  }
  // Nothing is read until the updates are over, so frames have to wait for the clients.
  updater.join();
  for (size_t c = 0; c < clients.size(); ++c) {
    SCOPED_TRACE(c);
    auto& client = *clients[c];
    ASSERT_TRUE(client.connected());
    auto first = ordered_json::parse(client.receive_text().value());
    EXPECT_EQ(first["type"], "snapshot");
    ASSERT_EQ(first["tasks"].size(), 1u);
    // A client that connected late may find "success" already in its snapshot. The loop below is
    // then skipped, and the progress must come from the snapshot itself.
    std::string last_status = first["tasks"][0]["status"];
    double last_progress = first["tasks"][0]["progress"];
    while (last_status != "success") {
      auto text = client.receive_text(5s);
      ASSERT_TRUE(text.has_value()) << "the end of the task never arrived";
      auto message = ordered_json::parse(*text);  // every frame is one whole message
      ASSERT_EQ(message["type"], "task_updated");
      // Equal progress is allowed because completion follows the update that already set 1.0. The
      // number of updates is not checked, only their order.
      EXPECT_GE(message["task"]["progress"].get<double>(), last_progress) << "updates arrive in order";
      last_progress = message["task"]["progress"];
      last_status = message["task"]["status"];
    }
    EXPECT_EQ(last_progress, 1.0);
  }
  // Messages from the client are ignored.
  clients[0]->send_text("ping");
  // Client 0 has read up to the frame with "success", so the next frame must be this log entry. A
  // reply to the ping would arrive in its place and fail the check.
  on_box([&](TaskQueueManager& box) { return box.append_task_log(id, "info", "after"); });
  auto after = ordered_json::parse(clients[0]->receive_text().value());
  EXPECT_EQ(after["task"]["logs"][0]["message"], "after");
}

TEST_F(TaskRoutesTest, AListenerThatOverflowsIsClosed) {
  qvtest::WsClient slow(port(), "/ws/tasks");
  ASSERT_TRUE(slow.connected());
  // The snapshot is taken off first, so the count below covers updates only.
  ASSERT_EQ(ordered_json::parse(slow.receive_text().value())["type"], "snapshot");
  // One turn of the loop ends 300 tasks: more finished tasks than the queue holds.
  on_box([](TaskQueueManager& box) {
    // The whole round holds the loop, so nothing else on it, such as sending to the socket, gets a
    // turn while the updates pile up.
    for (int i = 0; i < 300; ++i) {
      std::string id = box.create_or_get_task({.project_id = "p" + std::to_string(i), .project_name = "x", .type = "dev_execution"}).id();
      box.complete_task(id);
    }
    return 0;
  });
  int received = 0;
  // The loop ends on a close or after five silent seconds; timed_out() below tells the two apart.
  while (auto text = slow.receive_text(5s)) {
    auto message = ordered_json::parse(*text);
    EXPECT_EQ(message["task"]["status"], "success") << "the drain kept the finished tasks";
    ++received;
  }
  EXPECT_FALSE(slow.timed_out());
  // 1013 is the WebSocket close code for "try again later", which invites the client to reconnect.
  EXPECT_EQ(slow.close_code(), 1013);
  EXPECT_EQ(received, 256);
  // A new connection starts from a fresh snapshot.
  qvtest::WsClient again(port(), "/ws/tasks");
  auto snapshot = ordered_json::parse(again.receive_text().value());
  EXPECT_EQ(snapshot["type"], "snapshot");
  // 300 tasks were finished but 200 come back, so a snapshot does not list every task that ever
  // ended.
  EXPECT_EQ(snapshot["tasks"].size(), 200u);
}

// The shell's application: the routes are mounted with their guards, and the input of a task
// reaches its job without appearing in the log or the traces.
TEST(TaskRoutesInTheShell, InputIsHandedOnAndNeverLogged) {
  // The folders are declared before the application and the server, so they are destroyed after
  // them.
  qvtest::TempDir logs, files;
  qvtest::EnvGuard dir("KELVORY_DESKTOP_LOG_DIR", logs.path().string());
  // The most talkative level is chosen on purpose: the input must stay out of the debug lines as
  // well.
  qvtest::EnvGuard level("LOG_LEVEL", "DEBUG");
  qvtest::EnvGuard mode("DEPLOYMENT_MODE", std::nullopt);
  logger_config::setup_logging({.console = false});
  auto app = app_shell::create_app({.setup_logging = false, .register_builtin_steps = false, .files_dir = files.path()});
  // This test does not use the fixture, so it connects the box to the server's loop itself; on_box
  // depends on that.
  task_queue().set_loop(http::post_to_loop);
  std::vector<std::string> inputs;
  task_job_hooks().register_input_hook("runtime_install", [&](ordered_json, std::string input) -> http::Task<bool> {
    inputs.push_back(input);
    co_return true;
  });
  // A random value cannot occur in the logs by chance, so a match means the input leaked.
  const std::string secret = "pw-" + random_hex(8);
  {
    // The inner block ends the server before the logs are searched.
    qvtest::AppServer server(*app);
    std::string id = on_box([](TaskQueueManager& box) {
      return box.create_or_get_task({.project_id = "p1", .project_name = "x", .type = "runtime_install"}).id();
    });
    std::string prepare = on_box([](TaskQueueManager& box) {
      return box.create_or_get_task({.project_id = "p1", .project_name = "x", .type = "runtime_prepare"}).id();
    });
    // The raw string pieces join into one JSON object around the secret. Its characters are
    // letters, digits and a dash, so it needs no escaping.
    auto r = qvtest::http_request(server.port(), "POST", "/api/tasks/" + id + "/stdin", {}, R"({"input": ")" + secret + R"("})");
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(qvtest::http_request(server.port(), "POST", "/api/tasks/" + prepare + "/stdin", {}, "{}").body,
              R"({"ok":false})") << "no owner takes input for it";
    EXPECT_EQ(qvtest::http_get(server.port(), "/api/tasks", {{"Host", "tasks.example"}}).status, 403);
    qvtest::WsClient ws(server.port(), "/ws/tasks");
    EXPECT_EQ(ordered_json::parse(ws.receive_text().value())["tasks"].size(), 2u);
  }
  logger_config::reset_logging_for_tests();
  EXPECT_EQ(inputs, std::vector<std::string>{secret});
  // The search is recursive so that files in subfolders are covered too.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(logs.path())) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(qvtest::read_file(entry.path()).find(secret), std::string::npos);
  }
  // Without this check an empty log folder would pass the search above.
  EXPECT_NE(qvtest::read_file(logs / "app.log").find("/stdin"), std::string::npos) << "the request itself is logged";
}

}  // namespace
}  // namespace quorvanel
