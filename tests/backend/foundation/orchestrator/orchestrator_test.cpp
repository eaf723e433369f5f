/*
 * Drives an Orchestrator directly through its emit, replay, listener and project-state calls. An
 * event passed to _emit goes to the listeners registered for that project id, and into that
 * project's bounded replay cache unless it is a chat-inline one. A listener stays connected as
 * long as its ListenerRegistration is held, so the tests steer delivery by ending, moving or
 * outliving registrations. Most events carry a number in data.n, which lets order and loss be
 * checked on plain lists of integers.
 */
#include "backend/foundation/orchestrator/orchestrator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "backend/foundation/orchestrator/project_state.h"
#include "tests/support/log_capture.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;

// Without a scope the key is left out entirely, which makes an ordinary event that the replay
// cache keeps. With one, it lands inside data, the only place where is_chat_inline_event looks for
// it.
ordered_json numbered_event(int n, const char* scope = nullptr) {
  ordered_json event;
  event["type"] = "log";
  event["data"]["n"] = n;
  if (scope) event["data"]["execution_scope"] = scope;
  return event;
}

std::vector<int> numbers_of(const std::vector<ordered_json>& events) {
  std::vector<int> out;
  for (const auto& event : events) out.push_back(event["data"]["n"].get<int>());
  return out;
}

TEST(ChatInlineEvent, TellsScopedEventsApart) {
  struct Case {
    const char* name;
    ordered_json event;
    bool inline_event;
  };
  // Only a text in data.execution_scope with one of the three inline values counts. The remaining
  // rows put the value in the wrong place or give it the wrong type, and must yield false without
  // throwing, even when the event is an array.
  const std::vector<Case> cases = {
      {"chat", ordered_json::parse(R"({"type":"x","data":{"execution_scope":"chat_inline"}})"), true},
      {"issue", ordered_json::parse(R"({"type":"x","data":{"execution_scope":"issue_chat_inline"}})"), true},
      {"feature", ordered_json::parse(R"({"type":"x","data":{"execution_scope":"feature_chat_inline"}})"), true},
      {"other scope", ordered_json::parse(R"({"type":"x","data":{"execution_scope":"dev"}})"), false},
      {"scope not text", ordered_json::parse(R"({"type":"x","data":{"execution_scope":1}})"), false},
      {"scope at top level", ordered_json::parse(R"({"type":"x","execution_scope":"chat_inline"})"), false},
      {"data a text", ordered_json::parse(R"({"type":"x","data":"chat_inline"})"), false},
      {"no data", ordered_json::parse(R"({"type":"x"})"), false},
      {"not an object", ordered_json::parse(R"(["chat_inline"])"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_chat_inline_event(c.event), c.inline_event) << c.name;
}

TEST(OrchestratorReplay, KeepsTheLastEventsInOrderAndSkipsChatInlineOnes) {
  Orchestrator engine;
  // 25 more than the cache holds, so events 0 to 24 drop out and the oldest one left is number 25.
  const int total = static_cast<int>(DEV_REPLAY_LIMIT) + 25;
  for (int n = 0; n < total; ++n) {
    engine._emit("p1", numbered_event(n));
    // An inline event follows every plain one. If they took up places and were filtered out only
    // on reading, about half the limit would come back.
    engine._emit("p1", numbered_event(-1, "chat_inline"));
  }
  engine._emit("p2", numbered_event(7));
  std::vector<int> numbers = numbers_of(engine.replay("p1"));
  ASSERT_EQ(numbers.size(), DEV_REPLAY_LIMIT);
  EXPECT_EQ(numbers.front(), 25);
  EXPECT_EQ(numbers.back(), total - 1);
  // Steps of exactly one show that nothing was lost or reordered, and that no -1 slipped in.
  for (size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1);
  EXPECT_EQ(numbers_of(engine.replay("p2")), std::vector<int>{7});

  // Clearing touches one project only: p2 keeps its event, and p1 goes on collecting afterwards.
  engine.clear_replay("p1");
  EXPECT_TRUE(engine.replay("p1").empty());
  engine._emit("p1", numbered_event(100));
  EXPECT_EQ(numbers_of(engine.replay("p1")), std::vector<int>{100});
  EXPECT_EQ(numbers_of(engine.replay("p2")), std::vector<int>{7});
  EXPECT_TRUE(engine.replay("never").empty());
}

TEST(OrchestratorListeners, GetTheirProjectsEventsUntilTheRegistrationEnds) {
  Orchestrator engine;
  std::vector<int> first, second, other;
  // The listener holds a reference to the vector, so the vectors are declared before the
  // registrations and outlive them.
  auto keep = [](std::vector<int>& into) {
    return [&into](const ordered_json& event) { into.push_back(event["data"]["n"].get<int>()); };
  };
  Orchestrator::ListenerRegistration outer = engine.listener_context("p1", keep(first));
  auto elsewhere = engine.listener_context("p2", keep(other));
  {
    // Ends with the block, so this listener gets 1 and 2 but not 3, while the outer one on the
    // same project goes on.
    auto inner = engine.listener_context("p1", keep(second));
    EXPECT_TRUE(inner.active());
    engine._emit("p1", numbered_event(1));
    // Chat-inline events reach the listeners; only the replay cache leaves them out.
    engine._emit("p1", numbered_event(2, "issue_chat_inline"));
  }
  engine._emit("p1", numbered_event(3));
  // Moving hands over the registration without ending it. The source turns inactive, event 4 still
  // arrives through the new owner, and only reset() cuts off event 5.
  Orchestrator::ListenerRegistration moved = std::move(outer);
  EXPECT_FALSE(outer.active());
  engine._emit("p1", numbered_event(4));
  moved.reset();
  engine._emit("p1", numbered_event(5));

  EXPECT_EQ(first, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(second, (std::vector<int>{1, 2}));
  EXPECT_TRUE(other.empty());
}

TEST(OrchestratorListeners, AThrowingListenerIsLoggedAndTheOthersStillRun) {
  Orchestrator engine;
  qvtest::LogCapture log("orchestrator");
  int before = 0, after = 0;
  // One counting listener is registered before the throwing one and one after it, so an exception
  // that ended delivery would show whichever end it starts from.
  auto a = engine.listener_context("p1", [&](const ordered_json&) { ++before; });
  auto b = engine.listener_context("p1", [](const ordered_json&) { throw std::runtime_error("socket gone"); });
  auto c = engine.listener_context("p1", [&](const ordered_json&) { ++after; });
  engine._emit("p1", numbered_event(1));
  engine._emit("p1", numbered_event(2));
  EXPECT_EQ(before, 2);
  EXPECT_EQ(after, 2);
  auto warnings = log.at(spdlog::level::warn);
  // One warning for each emit: the throwing listener stays registered after its first failure and
  // is called again for the second event.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("socket gone"), std::string::npos);
  EXPECT_EQ(engine.replay("p1").size(), 2u);
}

TEST(OrchestratorListeners, AListenerMayEmitAndRegisterWithoutDeadlock) {
  Orchestrator engine;
  std::vector<int> seen;
  // Lives outside the listener that fills it. As a local there, the registration would end as soon
  // as the listener returned.
  Orchestrator::ListenerRegistration late;
  auto reg = engine.listener_context("p1", [&](const ordered_json& event) {
    int n = event["data"]["n"].get<int>();
    seen.push_back(n);
    if (n == 1) {
      // Emits from within a delivery on the same thread. If _emit held a plain mutex while calling
      // listeners, this would hang.
      engine._emit("p1", numbered_event(2));
      late = engine.listener_context("p1", [&](const ordered_json&) { seen.push_back(-1); });
    }
  });
  engine._emit("p1", numbered_event(1));
  engine._emit("p1", numbered_event(3));
  // Event 2 is delivered inside the handling of 1. The late listener joins during event 1 but does
  // not receive it, so its single -1 comes from event 3, after the first listener's entry.
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, -1}));
}

TEST(OrchestratorListeners, ARegistrationOutlivingTheEngineIsHarmless) {
  Orchestrator::ListenerRegistration kept;
  {
    Orchestrator engine;
    kept = engine.listener_context("p1", [](const ordered_json&) {});
  }
  // active() says only that the registration has not been released, not that the engine still
  // exists. The reset that follows must cope with the engine being gone.
  EXPECT_TRUE(kept.active());
  kept.reset();
  EXPECT_FALSE(kept.active());
}

TEST(OrchestratorReplay, ThreadsAppendWhileAnotherCopies) {
  Orchestrator engine;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  std::atomic<int> received{0};
  auto reg = engine.listener_context("p1", [&](const ordered_json&) { received.fetch_add(1); });
  std::atomic<bool> done{false};
  // Copies the cache over and over while the writers append, so a copy taken halfway through a
  // change would show up as a wrong size or order.
  std::thread reader([&] {
    while (!done.load()) {
      std::vector<ordered_json> copy = engine.replay("p1");
      ASSERT_LE(copy.size(), DEV_REPLAY_LIMIT);
      // Each writer's events keep their order in every copy.
      std::map<int, int> last;
      for (const auto& event : copy) {
        int writer = event["data"]["writer"].get<int>();
        int n = event["data"]["n"].get<int>();
        // Events of different writers may mix freely, but the numbers of one writer must rise: 5
        // then 9 passes, 9 then 5 fails. Gaps are not checked.
        auto it = last.find(writer);
        if (it != last.end()) {
          ASSERT_LT(it->second, n);
        }
        last[writer] = n;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w)
    writers.emplace_back([&engine, w] {
      for (int n = 0; n < kPerThread; ++n) {
        ordered_json event;
        event["type"] = "log";
        event["data"]["writer"] = w;
        event["data"]["n"] = n;
        engine._emit("p1", event);
      }
    });
  for (auto& t : writers) t.join();
  // Set only after every writer has been joined, so the reader keeps copying during the whole run.
  done = true;
  reader.join();
  // The listener gets all 4 * 3000 = 12000 events, while the cache holds no more than its limit.
  EXPECT_EQ(received.load(), kThreads * kPerThread);
  EXPECT_EQ(engine.replay("p1").size(), DEV_REPLAY_LIMIT);
}

TEST(OrchestratorRunStates, RegisterFindAndReport) {
  Orchestrator engine;
  EXPECT_EQ(engine.get_project_state("p1"), std::nullopt);
  EXPECT_EQ(engine.find_project("p1"), nullptr);

  auto state = engine.ensure_project("p1", "/tmp/p1");
  // A second call returns the existing state and ignores the new directory, so the path stays
  // /tmp/p1.
  EXPECT_EQ(engine.ensure_project("p1", "/elsewhere"), state);
  EXPECT_EQ(state->project_dir(), std::filesystem::path("/tmp/p1"));
  EXPECT_EQ(engine.get_project_state("p1")->dump(), R"({"project_id":"p1","status":"idle"})");
  // The engine shares this object, so a change made through the pointer shows in its next report
  // without registering again.
  state->set_status("running");
  EXPECT_EQ((*engine.get_project_state("p1"))["status"], "running");

  // Unlike ensure_project, this replaces the state already held under the same id.
  auto next = engine.register_project(std::make_shared<ProjectState>("p1", "/tmp/p1", "initializing"));
  EXPECT_EQ(engine.find_project("p1"), next);
  EXPECT_EQ((*engine.get_project_state("p1"))["status"], "initializing");
  EXPECT_EQ(engine.get_project_state("p2"), std::nullopt);
}

}  // namespace
}  // namespace quorvanel
