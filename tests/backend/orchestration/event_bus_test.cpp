/*
 * Checks how an event emitted on the engine fans out to the replay buffer, agent.log, listeners,
 * the status hook, the usage queue and the cost alert. Each destination has its own filter, so one
 * event may reach listeners yet be missing from the log or the replay. Log lines and usage rows
 * pass through queues, so the tests flush before they read results. Emitting on the event loop and
 * emitting from an ordinary thread are tested separately, because a full log queue drops the line
 * in the first case and makes the caller wait in the second. The last fixture holds the log file's
 * lock to make that queue fill on purpose.
 */
#include "backend/orchestration/event_bus.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "backend/foundation/settings/config.h"
#include "backend/foundation/stores/agent_log_writer.h"
#include "backend/http/task.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/project_state.h"
#include "backend/utils/project_system_files.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;

// Builds a small event whose number identifies it later in the replay or log. A null scope leaves
// execution_scope out altogether instead of storing a null.
ordered_json numbered(int n, const char* type = "agent_text", const char* scope = nullptr) {
  ordered_json event{{"type", type}, {"data", {{"n", n}}}};
  if (scope) event["data"]["execution_scope"] = scope;
  return event;
}

class EventBusTest : public ::testing::Test {
 protected:
  // The log tests need this run state: it ties the id p1 to the folder whose agent.log is read.
  EventBusTest() { engine.register_project(std::make_shared<ProjectState>("p1", project.path())); }
  std::vector<ordered_json> log_lines() {
    // Lines are written by a queue's writer, so without the flush the file could still lack the
    // latest ones.
    engine.flush_agent_log();
    return tail_jsonl_file(project.path() / ".kelvory" / "agent.log", 100000);
  }
  // Declared before the engine, so the folder is destroyed after it and outlives the engine's log
  // writing.
  qvtest::TempDir project;
  Orchestrator engine;
};

TEST_F(EventBusTest, ReplayKeepsTheLastReplayableEventsAndSkipsChatInlineOnes) {
  const int total = static_cast<int>(_EVENT_CACHE_MAXLEN) + 1;
  for (int n = 0; n < total; ++n) {
    engine._emit("p1", numbered(n));
    // These two are interleaved with the numbered events so that, if either took a slot in the
    // buffer, the front number checked below would change.
    engine._emit("p1", numbered(-1, "agent_text", "chat_inline"));
    engine._emit("p1", numbered(-2, "harness_event"));  // not a replayable type
  }
  engine._emit("p1", ordered_json{{"type", "status"}, {"data", "running"}});
  std::vector<ordered_json> replay = engine.replay("p1");
  ASSERT_EQ(replay.size(), _EVENT_CACHE_MAXLEN);
  // With a capacity of C, the loop adds C + 1 replayable events and the status one more. Two must
  // fall out, numbers 0 and 1, which leaves 2 at the front.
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
  // The byte 0xff is not valid UTF-8, which nlohmann's dump rejects by throwing unless told
  // otherwise. The line must still be written, and the check covers just the text before the bad
  // byte.
  engine._emit("p1", ordered_json{{"type", "agent_text"}, {"data", {{"text", std::string("bad \xff utf8")}}}});
  engine._emit("nobody", numbered(1));  // no run state: no line anywhere
  std::vector<ordered_json> lines = log_lines();
  // Six events went out; the chat-inline one and the one for an unregistered project leave no
  // line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["label"], "[harness] validation_start");
  EXPECT_EQ(lines[0]["origin"], "harness");
  EXPECT_EQ(lines[0]["project_id"], "p1");
  EXPECT_FALSE(lines[1].contains("origin"));
  EXPECT_FALSE(lines[1].contains("label"));
  EXPECT_EQ(lines[1]["data"]["text"], "中文");
  EXPECT_EQ(lines[2]["data"]["seed_account"]["password"], "***");
  // Index 2 is the seed event, as the chat-inline event before it was not buffered. Masking must
  // therefore work on a copy made for the log.
  EXPECT_EQ(engine.replay("p1")[2]["data"]["seed_account"]["password"], "pw") << "the buffer keeps the event unchanged";
  EXPECT_EQ(lines[3]["data"]["text"].get<std::string>().substr(0, 4), "bad ");
  EXPECT_TRUE(lines[0]["timestamp"].get<std::string>().size() >= 26);
}

TEST_F(EventBusTest, ListenersRunInOrderAFailingOneDoesNotStopTheNext) {
  // Declared before the registrations, so it is destroyed after them and their callbacks never
  // refer to a dead vector.
  std::vector<std::string> calls;
  auto first = engine.listener_context("p1", [&](const ordered_json&) { calls.push_back("first"); });
  auto failing = engine.listener_context("p1", [&](const ordered_json&) {
    calls.push_back("failing");
    throw std::runtime_error("boom");
  });
  // This form returns an id that must be removed by hand, while the registrations above end when
  // they are reset or go out of scope.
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
  // The hook is part of the options, so it has to be set before they are moved into the
  // constructor.
  Orchestrator hooked(std::move(options));
  auto state = hooked.register_project(std::make_shared<ProjectState>("p2", project.path()));
  hooked._emit("p2", ordered_json{{"type", "feature_locked"}, {"data", {{"feature_id", 7}}}});
  // A null feature id must leave the task in hand alone: the state still holds 7 afterwards.
  // Neither feature_locked event reaches the status hook.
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
    // The registration dies at the end of each turn, so listeners are added and removed constantly
    // while the other thread emits.
    auto registration = engine.listener_context("p1", [&seen](const ordered_json&) { seen++; });
  }
  // After the join no emit is under way, so the listener count and the flushed log are final.
  emitter.join();
  EXPECT_EQ(engine.listener_count("p1"), 0u);
  EXPECT_EQ(log_lines().size(), 5000u) << "one writer, no line lost";
}

// Usage rows that find the queue full are counted, not lost without a trace.
TEST(EventBusUsageQueue, RowsThatFindTheQueueFullAreCounted) {
  qvtest::TempDir project;
  // A limit of zero means that even the first usage row finds the queue full, so no timing is
  // involved.
  Orchestrator engine(OrchestratorOptions{.bus = EventBusOptions{.usage_queue_limit = 0}});
  engine.register_project(std::make_shared<ProjectState>("p1", project.path()));
  auto emit = [&] {
    for (int i = 0; i < 3; ++i)
      engine._emit("p1", ordered_json{{"type", "agent_stats"}, {"data", {{"cost_usd", 0.1}, {"input_tokens", 1}}}});
  };
  // The body is passed as a parameter because the coroutine frame keeps its own copy, whereas a
  // capture would live in the temporary lambda object.
  http::block_on([](std::function<void()> body) -> http::Task<void> {
    body();
    co_return;
  }(emit));
  EXPECT_EQ(engine.dropped_usage_jobs(), 3u);
}

// The cost alert: once per run state, after the session that passed the threshold, to the
// listeners only; from a worker thread at once, from the loop behind that session's usage rows.
TEST_F(EventBusTest, TheCostAlertFiresOnceAfterTheSessionThatPassedTheThreshold) {
  config().modify([](ConfigSettings& s) { s.cost_alert_threshold = 1.0; });
  std::mutex mu;
  std::map<std::string, std::vector<ordered_json>> alerts;
  // Declared last, so the listeners are unregistered before the map and mutex they use are
  // destroyed.
  std::vector<EventBus::ListenerRegistration> registrations;
  auto listen = [&](const std::string& project_id) {
    // The id is captured by value since the parameter is a reference that may not outlive this
    // call; the rest refers to locals of the test.
    registrations.push_back(engine.listener_context(project_id, [&, project_id](const ordered_json& e) {
      std::lock_guard lock(mu);
      if (e["type"] == "cost_alert") alerts[project_id].push_back(e);
    }));
  };
  auto alerts_of = [&](const std::string& project_id) {
    // Returns a copy taken under the lock, so the caller can inspect it while listeners go on
    // adding.
    std::lock_guard lock(mu);
    return alerts[project_id];
  };
  // One session's usage row and its end, emitted on the loop or on this thread.
  auto session = [&](const std::string& project_id, double cost, int64_t tokens, bool on_loop) {
    auto emit = [&] {
      engine._emit(project_id, ordered_json{{"type", "agent_stats"},
                                            {"data", {{"cost_usd", cost}, {"input_tokens", tokens}, {"output_tokens", 0}}}});
      // The usage row must come first: the session's end triggers the check, which has to count
      // that row's cost.
      engine._emit(project_id, ordered_json{{"type", "session_end"}, {"data", {{"session", 1}}}});
    };
    if (!on_loop) return emit();
    http::block_on([](std::function<void()> body) -> http::Task<void> {
      body();
      co_return;
    }(emit));
    // Waits for the queued usage rows and the alert behind them, so the expectations that follow
    // do not race with them.
    engine.flush_usage();
  };
  struct Case {
    std::string project_id;
    bool on_loop;
  } cases[] = {{"p-thread", false}, {"p-loop", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project_id);
    engine.register_project(std::make_shared<ProjectState>(c.project_id, project.path()));
    listen(c.project_id);
    session(c.project_id, 0.6, 100, c.on_loop);
    EXPECT_TRUE(alerts_of(c.project_id).empty()) << "below the threshold";
    // The total goes from 0.6 to 1.1 and passes 1.0, while the tokens add up to 100 + 50 = 150.
    session(c.project_id, 0.5, 50, c.on_loop);
    ASSERT_EQ(alerts_of(c.project_id).size(), 1u);
    ordered_json alert = alerts_of(c.project_id)[0];
    EXPECT_EQ(alert["data"]["estimated_cost"], 1.1);
    EXPECT_EQ(alert["data"]["threshold"], 1.0);
    EXPECT_EQ(alert["data"]["total_tokens"], 150);
    EXPECT_EQ(alert["data"]["message"], "项目累计费用已达 $1.10，超过预警阈值 $1.00");
    // The total of 3.1 is still over the threshold, but this run state has already alerted.
    session(c.project_id, 2.0, 10, c.on_loop);
    EXPECT_EQ(alerts_of(c.project_id).size(), 1u) << "once per run state";
    for (const auto& event : engine.replay(c.project_id)) EXPECT_NE(event["type"], "cost_alert") << "never replayed";
  }
  // The run states share one project folder, so this single agent.log covers both cases.
  for (const auto& line : log_lines()) EXPECT_NE(line["type"], "cost_alert") << "never logged";

  // The next start's fresh run state is alerted again.
  engine.register_project(std::make_shared<ProjectState>("p-thread", project.path()));
  // The earlier spending of 3.1 still counts, so a session of 0.1 is enough. The first listener
  // also survives the new registration, which is why the second alert joins the same list.
  session("p-thread", 0.1, 1, false);
  EXPECT_EQ(alerts_of("p-thread").size(), 2u);
  // No threshold, or no run state: no check.
  config().modify([](ConfigSettings& s) { s.cost_alert_threshold = 0; });
  engine.register_project(std::make_shared<ProjectState>("p-loop", project.path()));
  session("p-loop", 0.1, 1, false);
  EXPECT_EQ(alerts_of("p-loop").size(), 1u);
  // The threshold is set again so that the silence for the next project comes from its missing run
  // state; 5.0 would otherwise pass it.
  config().modify([](ConfigSettings& s) { s.cost_alert_threshold = 1.0; });
  listen("nobody");
  session("nobody", 5.0, 1, false);
  EXPECT_TRUE(alerts_of("nobody").empty());
}

// The agent.log writer stalled: its file's writers' lock is held, as a slow disk would hold
// the writer, with the first line in hand. An emit on the loop then drops its line at once, one
// off the loop waits for room; dropped lines are counted and leave one `log_lines_dropped` line
// where they are missing.
class StalledLogWriter : public ::testing::Test {
 protected:
  ~StalledLogWriter() override {
    // A writer still waiting for the lock would hold the engine's destructor for ever.
    if (held.owns_lock()) held.unlock();
    engine.reset();
  }
  void start(std::chrono::milliseconds wait) {
    std::filesystem::create_directories(log.parent_path());
    // Taken before the engine exists, so its writer cannot get even the first line into the file.
    held = hold_agent_log_for_tests(SystemPath::data(project.path(), "agent.log").resolved());
    OrchestratorOptions options;
    // Small enough that a handful of lines fills the queue.
    options.bus.log_queue_bytes = 2048;
    options.bus.log_queue_wait = wait;
    engine = std::make_unique<Orchestrator>(std::move(options));
    engine->register_project(std::make_shared<ProjectState>("p1", project.path()));
    // Once the queue is empty again, the writer has taken this line and is stuck on the lock, so
    // each test starts from the same position.
    emit(0);
    while (engine->queued_log_lines() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void emit(int n) {
    engine->_emit("p1", numbered(n));
    // Counts attempts, including those whose line is dropped, so written lines can be worked out
    // by subtraction.
    ++emitted;
  }
  // Emits on the loop until `drops` lines in all were dropped.
  void fill_on_loop(uint64_t drops) {
    // Emits here never wait for room, so the loop is bound to reach the wanted count once the
    // queue is full. Numbers start at 1001, clear of the special values 0, -1 and -2.
    http::block_on([](StalledLogWriter& t, uint64_t until) -> http::Task<void> {
      while (t.engine->dropped_log_lines() < until) t.emit(1000 + t.emitted);
      co_return;
    }(*this, drops));
  }
  // Lets the writer go on. Answers what `written` answers.
  std::vector<int> release() {
    held.unlock();
    return written();
  }
  // Every line written so far as its `n`, a gap line as -1000, once the writer has written all
  // that is queued.
  std::vector<int> written() {
    // Call this after the lock is released; a writer still stuck on it cannot finish the flush.
    engine->flush_agent_log();
    const std::string text = qvtest::read_file(log);
    std::vector<int> numbers;
    // The whole file is read again on each call, so gaps found earlier would otherwise be counted
    // twice.
    gaps.clear();
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      ordered_json line = ordered_json::parse(text.substr(at, nl - at));
      if (line["type"] == "log_lines_dropped") gaps.push_back(line);
      numbers.push_back(line["type"] == "log_lines_dropped" ? -1000 : line["data"]["n"].get<int>());
    }
    return numbers;
  }

  qvtest::TempDir project;
  // Initialised from the project folder, so it must stay declared after it.
  const std::filesystem::path log = project.path() / ".kelvory" / "agent.log";
  std::unique_lock<std::mutex> held;
  std::unique_ptr<Orchestrator> engine;
  int emitted = 0;
  std::vector<ordered_json> gaps;
};

TEST_F(StalledLogWriter, LoopLinesAreDroppedCountedAndTheOthersWaitForRoom) {
  // The long limit keeps the waiting emit from giving up before the lock is released.
  start(std::chrono::seconds(60));
  fill_on_loop(5);
  const uint64_t dropped = engine->dropped_log_lines();
  std::atomic<bool> waiter_done{false};
  std::thread waiter([&] {
    // Goes straight to the engine, so `emitted` does not include this line.
    engine->_emit("p1", numbered(-1));
    waiter_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(waiter_done) << "off the loop the emit waits for room";
  release();
  waiter.join();
  // The first line, the queued lines, the gap, the waiter's line.
  std::vector<int> numbers = written();
  EXPECT_EQ(engine->dropped_log_lines(), dropped) << "the waiting line was not dropped";
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0]["data"]["dropped_lines"], dropped);
  EXPECT_EQ(gaps[0]["project_id"], "p1");
  ASSERT_GE(numbers.size(), 2u);
  EXPECT_EQ(numbers[numbers.size() - 2], -1000) << "the gap lies before the line that got in after it";
  EXPECT_EQ(numbers.back(), -1);
  // If 20 lines were emitted and 5 dropped, the file holds 20 + 1 for the waiter - 5 + 1 for the
  // gap = 17.
  EXPECT_EQ(engine->written_log_lines(), static_cast<uint64_t>(emitted) + 1 - dropped + 1)
      << "every line is written or counted";
}

TEST_F(StalledLogWriter, AfterOneWaitInVainNoEmitWaitsUntilTheWriterMovesOn) {
  start(std::chrono::milliseconds(300));
  fill_on_loop(3);
  auto begun = std::chrono::steady_clock::now();
  for (int n = 0; n < 20; ++n) emit(-2);  // off the loop
  // Twenty waits of 300 ms would take 6 seconds and miss this limit; a single wait stays far below
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5)) << "one wait, not one per line";
  // Three lines dropped on the loop and all twenty from this thread. No line got in between, so
  // they share one gap.
  EXPECT_EQ(engine->dropped_log_lines(), 23u);
  std::vector<int> numbers = release();
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0]["data"]["dropped_lines"], 23);
  EXPECT_EQ(numbers.size(), static_cast<size_t>(emitted) - 23 + 1);
  EXPECT_EQ(numbers.back(), -1000) << "a gap still open lies after all that was queued";

  // Succeeds because the release drained the queue, which also ends the spell in which emits give
  // up without waiting.
  emit(-1);  // the writer moved on: an emit gets in again
  EXPECT_EQ(engine->dropped_log_lines(), 23u);
  EXPECT_EQ(written().back(), -1);
}

}  // namespace
}  // namespace quorvanel
