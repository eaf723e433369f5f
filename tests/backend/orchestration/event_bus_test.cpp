#include "backend/orchestration/event_bus.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "backend/foundation/stores/agent_log_writer.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/project_state.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;

ordered_json numbered(int n, const char* type = "agent_text", const char* scope = nullptr) {
  ordered_json event{{"type", type}, {"data", {{"n", n}}}};
  if (scope) event["data"]["execution_scope"] = scope;
  return event;
}

class EventBusTest : public ::testing::Test {
 protected:
  EventBusTest() { engine.register_project(std::make_shared<ProjectState>("p1", project.path())); }
  std::vector<ordered_json> log_lines() {
    engine.flush_agent_log();
    return tail_jsonl_file(project.path() / ".kelvory" / "agent.log", 100000);
  }
  qvtest::TempDir project;
  Orchestrator engine;
};

TEST_F(EventBusTest, ReplayKeepsTheLastReplayableEventsAndSkipsChatInlineOnes) {
  const int total = static_cast<int>(_EVENT_CACHE_MAXLEN) + 1;
  for (int n = 0; n < total; ++n) {
    engine._emit("p1", numbered(n));
    engine._emit("p1", numbered(-1, "agent_text", "chat_inline"));
    engine._emit("p1", numbered(-2, "harness_event"));  // not a replayable type
  }
  engine._emit("p1", ordered_json{{"type", "status"}, {"data", "running"}});
  std::vector<ordered_json> replay = engine.replay("p1");
  ASSERT_EQ(replay.size(), _EVENT_CACHE_MAXLEN);
  EXPECT_EQ(replay.front()["data"]["n"], 2) << "the 2001st event dropped the first";
  EXPECT_EQ(replay.back(), (ordered_json{{"type", "status"}, {"data", "running"}}));
  engine.reset_replay("p1");
  EXPECT_TRUE(engine.replay("p1").empty());
}

TEST_F(EventBusTest, AgentLogLinesCarryOriginLabelAndMaskedSeedPassword) {
  engine._emit("p1", ordered_json{{"type", "validation_start"}, {"data", {{"stage", "x"}}}, {"origin", "harness"}});
  engine._emit("p1", ordered_json{{"type", "agent_text"}, {"data", {{"text", "中文"}}}});
  engine._emit("p1", ordered_json{{"type", "agent_text"}, {"data", {{"text", "inline"}, {"execution_scope", "chat_inline"}}}});
  ordered_json seed{{"type", "milestone_checkpoint"}, {"data", {{"seed_account", {{"username", "u"}, {"password", "pw"}}}}}};
  engine._emit("p1", seed);
  engine._emit("p1", ordered_json{{"type", "agent_text"}, {"data", {{"text", std::string("bad \xff utf8")}}}});
  engine._emit("nobody", numbered(1));  // no run state: no line anywhere
  std::vector<ordered_json> lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["label"], "[harness] validation_start");
  EXPECT_EQ(lines[0]["origin"], "harness");
  EXPECT_EQ(lines[0]["project_id"], "p1");
  EXPECT_FALSE(lines[1].contains("origin"));
  EXPECT_FALSE(lines[1].contains("label"));
  EXPECT_EQ(lines[1]["data"]["text"], "中文");
  EXPECT_EQ(lines[2]["data"]["seed_account"]["password"], "***");
  EXPECT_EQ(engine.replay("p1")[2]["data"]["seed_account"]["password"], "pw") << "the buffer keeps the event unchanged";
  EXPECT_EQ(lines[3]["data"]["text"].get<std::string>().substr(0, 4), "bad ");
  EXPECT_TRUE(lines[0]["timestamp"].get<std::string>().size() >= 26);
}

TEST_F(EventBusTest, ListenersRunInOrderAFailingOneDoesNotStopTheNext) {
  std::vector<std::string> calls;
  auto first = engine.listener_context("p1", [&](const ordered_json&) { calls.push_back("first"); });
  auto failing = engine.listener_context("p1", [&](const ordered_json&) {
    calls.push_back("failing");
    throw std::runtime_error("boom");
  });
  auto id = engine.add_listener("p1", [&](const ordered_json&) { calls.push_back("last"); });
  engine._emit("p1", numbered(1, "agent_text", "chat_inline"));  // chat-inline events reach listeners
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "failing", "last"}));
  engine.remove_listener("p1", id);
  failing.reset();
  calls.clear();
  engine._emit("p1", numbered(2));
  EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
  {
    auto scoped = engine.listener_context("p1", [](const ordered_json&) {});
    EXPECT_EQ(engine.listener_count("p1"), 2u);
  }
  EXPECT_EQ(engine.listener_count("p1"), 1u);
}

TEST_F(EventBusTest, FeatureLockedSetsTheTaskInHandAndStatusReachesTheHook) {
  std::vector<std::string> statuses;
  OrchestratorOptions options;
  options.bus.on_status_change = [&](const std::string& id, const std::string& status) {
    statuses.push_back(id + ":" + status);
  };
  Orchestrator hooked(std::move(options));
  auto state = hooked.register_project(std::make_shared<ProjectState>("p2", project.path()));
  hooked._emit("p2", ordered_json{{"type", "feature_locked"}, {"data", {{"feature_id", 7}}}});
  hooked._emit("p2", ordered_json{{"type", "feature_locked"}, {"data", {{"feature_id", nullptr}}}});
  hooked._emit("p2", ordered_json{{"type", "status"}, {"data", "paused"}});
  EXPECT_EQ(state->current_feature_id(), 7);
  EXPECT_EQ(statuses, (std::vector<std::string>{"p2:paused"}));
}

TEST_F(EventBusTest, ListenersAddedAndRemovedWhileOtherThreadsEmit) {
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::thread emitter([&] {
    for (int n = 0; n < 5000; ++n) engine._emit("p1", numbered(n));
    done = true;
  });
  while (!done) {
    auto registration = engine.listener_context("p1", [&seen](const ordered_json&) { seen++; });
  }
  emitter.join();
  EXPECT_EQ(engine.listener_count("p1"), 0u);
  EXPECT_EQ(log_lines().size(), 5000u) << "one writer, no line lost";
}

}  // namespace
}  // namespace quorvanel
