// The CLI task slots: taking and freeing slots, jobs of one generation against the next,
// cancels that reach the child process tree, the event path (trace, filter, replay cache,
// socket) and the shared socket loop, with real child processes and real sockets.
#include "backend/agents/cli_task_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/agents/cli_runner.h"
#include "backend/http/app.h"
#include "backend/http/serve.h"
#include "backend/http/task.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/app_server.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fresh_home.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using qvtest::oj;

RunnerEvent slot_event(const std::string& type, oj data = oj::object()) {
  RunnerEvent event;
  event.type = type;
  event.data = std::move(data);
  event.task_type = "testing";
  return event;
}

// A Claude Code runner whose tool hangs (with a helper of its group); `_run_once` on a thread.
struct HangingRunner {
  explicit HangingRunner(const std::filesystem::path& dir, StopCallback stop = {})
      : runner(std::make_shared<CLIAgentRunner>(dir, RunnerEventCallback{}, std::move(stop))) {
    runner->timings.watchdog_interval = 100ms;
    runner->timings.kill_wait = 2s;
    thread = std::thread([r = runner] {
      try {
        r->_run_once("", "task");
      } catch (...) {
      }
    });
  }
  ~HangingRunner() {
    runner->_kill_process_tree();
    if (thread.joinable()) thread.join();
  }
  // The child's process group once it runs (-1 when it did not start within 10 s).
  int group() const {
    if (!qvtest::eventually([&] { return runner->is_process_alive(); })) return -1;
    return *runner->process_pid();
  }
  std::shared_ptr<CLIAgentRunner> runner;
  std::thread thread;
};

class CliTaskSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::use_offline_prices();
    agent.set_scenario({{"steps", {{{"spawn_grandchild", {{"pid_file", (agent.dir() / "helper.pid").string()}}}},
                                   {{"hang", true}}}}});
  }
  CLITaskManager& slots() { return cli_task_manager(); }

  qvtest::FakeAgent agent;
  qvtest::TempDir project;
};

TEST_F(CliTaskSlotsTest, ASecondTakeIsRefusedAndTheCleanUpFreesTheSlot) {
  CliJob first = slots().create_runner("p1", "dev");
  ASSERT_TRUE(first);
  const CliTaskSlot taken = slots().get_task_info("p1", "dev");
  EXPECT_EQ(taken.state, "running");
  EXPECT_EQ(taken.task, "running");
  ASSERT_TRUE(taken.started_at);
  EXPECT_TRUE(slots().has_running_task("p1", "dev"));

  EXPECT_FALSE(slots().create_runner("p1", "dev"));
  const CliTaskSlot after = slots().get_task_info("p1", "dev");
  EXPECT_EQ(after.generation, taken.generation);
  EXPECT_EQ(after.started_at, taken.started_at);
  // Another kind and another key are other slots.
  EXPECT_TRUE(slots().create_runner("p1", "testing"));
  EXPECT_TRUE(slots().create_runner("p2", "dev"));
  EXPECT_FALSE(slots().has_running_task("p3", "dev"));

  // Events: an attempt's failure that the run retries leaves the slot running; an error
  // fails the slot, the next start event brings it back, and the cache fills.
  auto on_event = slots().create_on_event(first);
  on_event(slot_event("agent_text", {{"text", "a"}}));
  on_event(slot_event("error", {{"message", "busy"}, {"will_retry", true}}));
  EXPECT_EQ(slots().snapshot_task("p1", "dev")["state"], "running");
  on_event(slot_event("error", {{"message", "boom"}}));
  EXPECT_EQ(slots().snapshot_task("p1", "dev")["state"], "failed");
  EXPECT_EQ(slots().snapshot_task("p1", "dev")["last_error"], "boom");
  on_event(slot_event("turn_start"));
  EXPECT_EQ(slots().snapshot_task("p1", "dev")["state"], "running");
  EXPECT_EQ(slots().get_cached_events("p1", "dev").size(), 4u);

  slots().cleanup_task(first);
  const CliTaskSlot freed = slots().get_task_info("p1", "dev");
  EXPECT_FALSE(slots().has_running_task("p1", "dev"));
  EXPECT_EQ(freed.state, "completed");
  EXPECT_TRUE(freed.cached_events.empty());
  EXPECT_FALSE(freed.started_at);
  EXPECT_FALSE(freed.ended_at.empty());

  // A failed job stays failed through its clean-up; a given final state wins.
  CliJob second = slots().create_runner("p1", "dev");
  ASSERT_TRUE(second);
  slots().create_on_event(second)(slot_event("error", {{"message", "again"}}));
  slots().cleanup_task(second);
  EXPECT_EQ(slots().snapshot_task("p1", "dev")["state"], "failed");
  CliJob third = slots().create_runner("p1", "dev");
  slots().finish_task(third, "timed_out");
  EXPECT_EQ(slots().snapshot_task("p1", "dev")["state"], "timed_out");
  EXPECT_TRUE(slots().has_running_task("p1", "dev")) << "finishing is not freeing";
  slots().cleanup_task(third);
  EXPECT_EQ(slots().snapshot_task("p1", "dev")["state"], "timed_out");
}

TEST_F(CliTaskSlotsTest, AnOldJobChangesNothingOnceANewerJobHoldsTheSlot) {
  CliJob old_job = slots().create_runner("p1", "dev");
  auto old_events = slots().create_on_event(old_job);
  auto old_stop = slots().get_should_stop_callback(old_job);
  http::block_on([](CLITaskManager& m) -> http::Task<void> { EXPECT_TRUE(co_await m.cancel_task("p1", "dev")); }(slots()));
  EXPECT_TRUE(old_stop());

  CliJob new_job = slots().create_runner("p1", "dev");
  ASSERT_TRUE(new_job);
  EXPECT_GT(new_job.generation(), old_job.generation());
  auto new_events = slots().create_on_event(new_job);
  new_events(slot_event("agent_text", {{"text", "new"}}));

  // The old job winds down: its events, its clean-up and its runner leave the new job alone.
  old_events(slot_event("agent_text", {{"text", "old"}}));
  old_events(slot_event("error", {{"message", "old failure"}}));
  slots().cleanup_task(old_job, "completed");
  HangingRunner late(project.path());
  const int group = late.group();
  ASSERT_GT(group, 0);
  slots().bind_runner(old_job, late.runner);

  const CliTaskSlot slot = slots().get_task_info("p1", "dev");
  EXPECT_TRUE(slots().has_running_task("p1", "dev"));
  EXPECT_EQ(slot.state, "running");
  EXPECT_EQ(slot.last_error, "");
  EXPECT_EQ(slot.generation, new_job.generation());
  EXPECT_EQ(slot.runner, nullptr) << "the old job's runner is not the slot's";
  ASSERT_EQ(slot.cached_events.size(), 1u);
  EXPECT_EQ(slot.cached_events[0]["data"]["text"], "new");
  EXPECT_FALSE(slots().get_should_stop_callback(new_job)());
  // ... but the cancel of the old job reached the runner it bound after the cancel.
  EXPECT_TRUE(qvtest::process_gone_within(group, 5s));
  EXPECT_TRUE(qvtest::live_group_members(group).empty());
}

// An endless background job, ended only by its cancel.
http::Task<void> slots_endless_job(CliJob job, std::shared_ptr<std::atomic<int>> ticks) {
  while (!job.should_stop()) {
    ++*ticks;
    co_await http::sleep_for(10ms);
  }
}

http::Task<void> slots_cancel_flow(CLITaskManager& m, std::shared_ptr<std::atomic<int>> ticks) {
  EXPECT_TRUE(m.run_background_task("p1", "testing", [ticks](CliJob job) { return slots_endless_job(job, ticks); }));
  // A second start of the kind is refused, and its job never made.
  auto refused = std::make_shared<int>(0);
  bool made = false;
  EXPECT_FALSE(m.run_background_task("p1", "testing", [refused, &made](CliJob job) {
    made = true;
    return slots_endless_job(job, nullptr);
  }));
  EXPECT_FALSE(made);
  EXPECT_EQ(refused.use_count(), 1) << "the refused job's state is let go";
  while (*ticks < 3) co_await http::sleep_for(5ms);
  CliTaskSlot slot = m.get_task_info("p1", "testing");
  EXPECT_EQ(slot.task, "background");
  EXPECT_TRUE(m.has_running_task("p1", "testing"));
  EXPECT_TRUE(co_await m.cancel_task("p1", "testing"));
  EXPECT_FALSE(m.has_running_task("p1", "testing"));
  EXPECT_TRUE(slot.background->done());
  EXPECT_TRUE(slot.background->cancel_requested());
}

TEST_F(CliTaskSlotsTest, CancellingAnEndlessBackgroundJob) {
  auto ticks = std::make_shared<std::atomic<int>>(0);
  http::block_on(slots_cancel_flow(slots(), ticks));
  const oj snapshot = slots().snapshot_task("p1", "testing");
  EXPECT_EQ(snapshot["state"], "cancelled");
  EXPECT_EQ(snapshot["last_error"], "");
  // The marker alone is cancelled without waiting.
  ASSERT_TRUE(slots().create_runner("p1", "dev"));
  http::block_on([](CLITaskManager& m) -> http::Task<void> { EXPECT_TRUE(co_await m.cancel_task("p1", "dev")); }(slots()));
  EXPECT_FALSE(slots().has_running_task("p1", "dev"));
  // A slot that never existed: false, and none is made.
  http::block_on([](CLITaskManager& m) -> http::Task<void> { EXPECT_FALSE(co_await m.cancel_task("nope", "dev")); }(slots()));
  for (const auto& s : slots().snapshot_all()) EXPECT_NE(s["project_id"], "nope");
}

TEST_F(CliTaskSlotsTest, ACancelKillsTheBoundRunnersProcessGroup) {
  CliJob job = slots().create_runner("p1", "dev");
  HangingRunner hanging(project.path(), slots().get_should_stop_callback(job));
  const int group = hanging.group();
  ASSERT_GT(group, 0);
  ASSERT_GT(qvtest::wait_for_pid_file(agent.dir() / "helper.pid", 5s), 0);
  slots().bind_runner(job, hanging.runner);
  http::block_on([](CLITaskManager& m) -> http::Task<void> { EXPECT_TRUE(co_await m.cancel_task("p1", "dev")); }(slots()));
  EXPECT_TRUE(qvtest::process_gone_within(group, 5s));
  // The group's other members die of the same signal a moment later.
  EXPECT_TRUE(qvtest::eventually([&] { return qvtest::live_group_members(group).empty(); }, 5s));
  EXPECT_EQ(slots().snapshot_task("p1", "dev")["state"], "cancelled");
}

TEST_F(CliTaskSlotsTest, KillAllLeavesNoChildOfAnySlot) {
  CliJob a = slots().create_runner("p1", "dev");
  CliJob b = slots().create_runner("p2", "testing");
  HangingRunner first(project.path());
  const int first_group = first.group();
  ASSERT_GT(qvtest::wait_for_pid_file(agent.dir() / "helper.pid", 5s), 0);
  HangingRunner second(project.path());
  const int second_group = second.group();
  ASSERT_GT(first_group, 0);
  ASSERT_GT(second_group, 0);
  slots().bind_runner(a, first.runner);
  slots().bind_runner(b, second.runner);
  slots().kill_all_tasks_sync();
  for (int group : {first_group, second_group}) {
    EXPECT_TRUE(qvtest::process_gone_within(group, 5s));
    EXPECT_TRUE(qvtest::eventually([&] { return qvtest::live_group_members(group).empty(); }, 5s)) << group;
  }
  EXPECT_TRUE(a.should_stop());
  EXPECT_TRUE(b.should_stop());
}

TEST_F(CliTaskSlotsTest, TheReplayCacheKeepsTheNewestMessages) {
  CliJob job = slots().create_runner("p1", "dev");
  auto on_event = slots().create_on_event(job);
  for (size_t i = 0; i < CLI_TASK_MAX_CACHED_EVENTS + 5; ++i) on_event(slot_event("agent_text", {{"n", i}}));
  const auto cache = slots().get_cached_events("p1", "dev");
  ASSERT_EQ(cache.size(), CLI_TASK_MAX_CACHED_EVENTS);
  EXPECT_EQ(cache.front()["data"]["n"], 5);
  slots().cache_event("p1", "dev", {{"type", "progress"}});
  EXPECT_EQ(slots().get_cached_events("p1", "dev").back()["type"], "progress");
}

// ---- The socket side, against a real server ----

// A job of the socket tests: emits the first batch, waits for `more`, emits the second, then
// waits for its stop.
struct SocketJobPlan {
  std::vector<RunnerEvent> first, second;
  std::atomic<bool> more{false};
  std::atomic<bool> ended{false};
};

http::Task<void> slots_socket_job(CliJob job, std::shared_ptr<SocketJobPlan> plan) {
  // Events whose data says "hidden" are filtered out.
  auto on_event = cli_task_manager().create_on_event(job, [](const oj& event) -> std::optional<oj> {
    if (event["data"].value("hidden", false)) return std::nullopt;
    return event;
  });
  auto first = [on_event, plan] {
    for (const auto& e : plan->first) on_event(e);
  };
  co_await http::run_blocking(first);
  while (!plan->more && !job.should_stop()) co_await http::sleep_for(10ms);
  auto second = [on_event, plan] {
    for (const auto& e : plan->second) on_event(e);
  };
  co_await http::run_blocking(second);
  while (!job.should_stop()) co_await http::sleep_for(10ms);
  plan->ended = true;
  cli_task_manager().cleanup_task(job);
}

class CliTaskSocketTest : public CliTaskSlotsTest {
 protected:
  CliTaskSocketTest() {
    app.routes().websocket("/ws/{type}/{key}", [this](http::WebSocket ws) -> http::Task<void> {
      co_await ws.accept();
      const std::string key = ws.request().path_param("key");
      const std::string type = ws.request().path_param("type");
      auto plan = plan_;
      auto handed = handed_;
      // Named before the co_await (g++ 12 and temporaries inside co_await expressions).
      std::function<http::Task<void>(nlohmann::json)> on_message = [key, type, plan, handed](nlohmann::json message) {
        return slots_socket_message(key, type, plan, handed, std::move(message));
      };
      CLITaskManager::ConversationLoopOptions options;
      co_await cli_task_manager().run_conversation_loop(key, type, ws, on_message, options);
    });
  }
  // "/probe/attach/<key>" binds its socket to the key's "testing" slot, "/probe/detach/<key>"
  // unbinds its own (not the bound one); both then wait for the client to go.
  void add_probe_route() {
    app.routes().websocket("/probe/{what}/{key}", [](http::WebSocket ws) -> http::Task<void> {
      co_await ws.accept();
      const std::string key = ws.request().path_param("key");
      if (ws.request().path_param("what") == "attach") cli_task_manager().attach_websocket(key, "testing", ws);
      else cli_task_manager().detach_websocket(key, "testing", ws);
      ws.send_text("ready");
      while (co_await ws.receive()) {
      }
    });
  }
  static http::Task<void> slots_socket_message(std::string key, std::string type, std::shared_ptr<SocketJobPlan> plan,
                                               std::shared_ptr<std::atomic<int>> handed, nlohmann::json message) {
    ++*handed;
    if (message.value("action", "") == "start")
      cli_task_manager().run_background_task(key, type, [plan](CliJob job) { return slots_socket_job(job, plan); });
    co_return;
  }
  // The types of the messages that arrive within `wait` each.
  static std::vector<std::string> received_types(qvtest::WsClient& client, size_t count,
                                                 std::chrono::milliseconds wait = 5s) {
    std::vector<std::string> types;
    while (types.size() < count) {
      auto text = client.receive_text(wait);
      if (!text) break;
      types.push_back(oj::parse(*text).value("type", ""));
    }
    return types;
  }

  std::shared_ptr<SocketJobPlan> plan_ = std::make_shared<SocketJobPlan>();
  std::shared_ptr<std::atomic<int>> handed_ = std::make_shared<std::atomic<int>>(0);
  http::App app;
};

TEST_F(CliTaskSocketTest, FilterCacheAndForwardAndASocketClosedMidJob) {
  plan_->first = {slot_event("agent_text", {{"text", "one"}}), slot_event("turn_complete", {{"text", "done"}}),
                  slot_event("tool_call", {{"hidden", true}})};
  plan_->second = {slot_event("agent_text", {{"text", "two"}})};
  qvtest::AppServer server(app);
  {
    qvtest::WsClient client(server.port(), "/ws/testing/p1");
    ASSERT_TRUE(client.connected());
    client.send_text(R"({"action":"start"})");
    // agent_text: sent and cached; turn_complete: sent only; the hidden one: neither.
    EXPECT_EQ(received_types(client, 2), (std::vector<std::string>{"agent_text", "turn_complete"}));
    const auto cache = cli_task_manager().get_cached_events("p1", "testing");
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache[0]["data"]["text"], "one");
    EXPECT_EQ(cache[0]["trace_id"], "-");
    // A new message while a "testing" job runs is dropped.
    client.send_text(R"({"action":"start"})");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(*handed_, 1);
    // Nothing else came (a timed-out read ends the client's use: last).
    EXPECT_FALSE(client.receive_text(300ms));
    client.drop();
  }
  // The job outlives the socket; what it sends meanwhile only unbinds the closed socket.
  EXPECT_TRUE(qvtest::eventually([] { return !cli_task_manager().get_task_info("p1", "testing").websocket; }));
  plan_->more = true;
  EXPECT_TRUE(qvtest::eventually([] { return cli_task_manager().get_cached_events("p1", "testing").size() == 2; }));
  EXPECT_TRUE(cli_task_manager().has_running_task("p1", "testing"));

  // A later socket gets the replay, and its cancel ends the job; the loop goes on.
  qvtest::WsClient later(server.port(), "/ws/testing/p1");
  ASSERT_TRUE(later.connected());
  EXPECT_EQ(received_types(later, 2), (std::vector<std::string>{"agent_text", "agent_text"}));
  later.send_text(R"({"action":"cancel"})");
  EXPECT_TRUE(qvtest::eventually([&] { return plan_->ended.load(); }));
  EXPECT_TRUE(qvtest::eventually(
      [] { return cli_task_manager().snapshot_task("p1", "testing")["state"] == "cancelled"; }));
  EXPECT_FALSE(cli_task_manager().has_running_task("p1", "testing"));
  later.send_text(R"({"action":"noop"})");
  EXPECT_TRUE(qvtest::eventually([&] { return *handed_ == 2; }));
}

TEST_F(CliTaskSocketTest, DetachingAnotherSocketKeepsTheBinding) {
  add_probe_route();
  qvtest::AppServer server(app);
  qvtest::WsClient bound(server.port(), "/probe/attach/p1");
  ASSERT_EQ(bound.receive_text(), std::optional<std::string>("ready"));
  qvtest::WsClient other(server.port(), "/probe/detach/p1");
  ASSERT_EQ(other.receive_text(), std::optional<std::string>("ready"));
  EXPECT_TRUE(cli_task_manager().get_task_info("p1", "testing").websocket);
  CliJob job = cli_task_manager().create_runner("p1", "testing");
  cli_task_manager().create_on_event(job)(slot_event("agent_text", {{"text", "still here"}}));
  auto text = bound.receive_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(oj::parse(*text)["data"]["text"], "still here");
  cli_task_manager().cleanup_task(job);
  EXPECT_TRUE(cli_task_manager().get_task_info("p1", "testing").websocket) << "the clean-up keeps the socket bound";
}

TEST_F(CliTaskSocketTest, AProductSlotTakesMessagesWhileItsJobRuns) {
  qvtest::AppServer server(app);
  qvtest::WsClient client(server.port(), "/ws/product/p1");
  ASSERT_TRUE(client.connected());
  client.send_text(R"({"action":"start"})");
  EXPECT_TRUE(qvtest::eventually([] { return cli_task_manager().has_running_task("p1", "product"); }));
  client.send_text(R"({"message":"interleaved"})");
  EXPECT_TRUE(qvtest::eventually([&] { return *handed_ == 2; }));
  client.send_text(R"({"action":"cancel"})");
  EXPECT_TRUE(qvtest::eventually([&] { return plan_->ended.load(); }));
}

}  // namespace
}  // namespace quorvanel
