// The development event push socket on a real server with WebSocket clients on 127.0.0.1: the
// status first, the replay cache in order, live events from the loop and from other threads,
// chat-inline events left out, the replay bound and its clearing, no event lost while a run
// emits during the connection, the peer check, a queue that overflows, and a closed socket
// that gives its listener up.
#include "backend/chat/gateway/dev_events_ws.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "backend/http/app.h"
#include "backend/orchestration/orchestrator.h"
#include "backend/orchestration/project_state.h"
#include "tests/support/app_server.h"
#include "tests/support/shipped_app.h"
#include "tests/support/log_capture.h"
#include "tests/support/ws_client.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

ojson dev_event(int n, const char* scope = nullptr) {
  ojson event;
  event["type"] = "agent_text";
  event["data"]["n"] = n;
  if (scope) event["data"]["execution_scope"] = scope;
  return event;
}

class DevEventsSocketTest : public ::testing::Test {
 protected:
  DevEventsSocketTest() {
    server_ = std::make_unique<qvtest::ShippedServer>();
  }
  ~DevEventsSocketTest() override { server_.reset(); }

  std::unique_ptr<qvtest::WsClient> connect(const std::string& project_id = "p1") {
    auto ws = std::make_unique<qvtest::WsClient>(server_->port(), "/ws/" + project_id);
    EXPECT_TRUE(ws->connected());
    return ws;
  }
  static ojson next(qvtest::WsClient& ws, std::chrono::milliseconds timeout = 5s) {
    auto text = ws.receive_text(timeout);
    return text ? ojson::parse(*text) : ojson(nullptr);
  }
  // The status message, then `count` events: their numbers.
  static std::vector<int> numbers(qvtest::WsClient& ws, size_t count) {
    std::vector<int> out;
    while (out.size() < count) {
      ojson message = next(ws);
      if (message.is_null()) break;
      out.push_back(message["data"]["n"].get<int>());
    }
    return out;
  }
  // Emits on the server's loop thread and waits until it has.
  static void emit_on_loop(const std::string& project_id, const ojson& event) {
    std::promise<void> done;
    http::post_to_loop([&] {
      orchestrator()._emit(project_id, event);
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  }

  std::unique_ptr<qvtest::ShippedServer> server_;
};

TEST_F(DevEventsSocketTest, ANeverRunProjectSendsIdleThenLiveEvents) {
  auto ws = connect();
  EXPECT_EQ(ws->receive_text().value_or(""), R"({"type":"status","data":"idle"})");
  orchestrator()._emit("p1", dev_event(1));         // from another thread: posted to the loop
  emit_on_loop("p1", dev_event(2));                  // on the loop: queued directly
  orchestrator()._emit("p2", dev_event(99));         // another project's
  orchestrator()._emit("p1", ojson::parse(R"({"type":"log","data":"纯文本"})"));
  EXPECT_EQ(next(*ws), dev_event(1));
  EXPECT_EQ(next(*ws), dev_event(2));
  EXPECT_EQ(ws->receive_text().value_or(""), R"({"type":"log","data":"纯文本"})");
  EXPECT_FALSE(ws->receive_text(200ms).has_value());
  EXPECT_TRUE(ws->timed_out());
}

TEST_F(DevEventsSocketTest, AReconnectDuringARunGetsStatusReplayThenLive) {
  orchestrator().ensure_project("p1", {})->set_status("running");
  for (int n = 0; n < 3; ++n) orchestrator()._emit("p1", dev_event(n));
  auto first = connect();
  auto second = connect();
  for (auto* ws : {first.get(), second.get()}) {
    EXPECT_EQ(next(*ws), ojson::parse(R"({"type":"status","data":"running"})"));
    EXPECT_EQ(numbers(*ws, 3), (std::vector<int>{0, 1, 2}));
  }
  orchestrator()._emit("p1", dev_event(3));
  for (auto* ws : {first.get(), second.get()}) EXPECT_EQ(numbers(*ws, 1), std::vector<int>{3}) << "each socket gets every event";
}

TEST_F(DevEventsSocketTest, ChatInlineEventsAreNotSent) {
  orchestrator()._emit("p1", dev_event(-1, "chat_inline"));
  orchestrator()._emit("p1", dev_event(0));
  auto ws = connect();
  ASSERT_EQ(next(*ws)["type"], "status");
  EXPECT_EQ(numbers(*ws, 1), std::vector<int>{0}) << "nor replayed";
  for (const char* scope : {"chat_inline", "issue_chat_inline", "feature_chat_inline"}) {
    orchestrator()._emit("p1", dev_event(-1, scope));
    emit_on_loop("p1", dev_event(-2, scope));
  }
  orchestrator()._emit("p1", dev_event(1, "dev"));
  orchestrator()._emit("p1", dev_event(2));
  EXPECT_EQ(next(*ws), dev_event(1, "dev"));
  EXPECT_EQ(next(*ws), dev_event(2));
}

TEST_F(DevEventsSocketTest, TheReplayHoldsTheLast2000AndARunStartEmptiesIt) {
  const int total = static_cast<int>(_EVENT_CACHE_MAXLEN) + 150;
  for (int n = 0; n < total; ++n) orchestrator()._emit("p1", dev_event(n));
  {
    auto ws = connect();
    ASSERT_EQ(next(*ws)["type"], "status");
    std::vector<int> replayed = numbers(*ws, _EVENT_CACHE_MAXLEN);
    ASSERT_EQ(replayed.size(), _EVENT_CACHE_MAXLEN);
    EXPECT_EQ(replayed.front(), 150);
    EXPECT_EQ(replayed.back(), total - 1);
    for (size_t i = 1; i < replayed.size(); ++i) ASSERT_EQ(replayed[i], replayed[i - 1] + 1);
  }
  orchestrator().reset_replay("p1");
  orchestrator()._emit("p1", dev_event(5000));
  auto ws = connect();
  ASSERT_EQ(next(*ws)["type"], "status");
  EXPECT_EQ(numbers(*ws, 1), std::vector<int>{5000});
  EXPECT_FALSE(ws->receive_text(200ms).has_value()) << "nothing of the run before";
}

// A replay larger than the connection's send queue: the socket waits for the client to take
// what it was sent instead of overrunning the queue, so every cached event arrives in order.
TEST_F(DevEventsSocketTest, AReplayLargerThanTheSendQueueArrivesWhole) {
  http::ServeOptions options;
  options.ws_max_send_queue_bytes = 64 * 1024;
  server_.reset();
  server_ = std::make_unique<qvtest::ShippedServer>(nullptr, options);
  const std::string filler(1024, 'x');
  for (int n = 0; n < static_cast<int>(_EVENT_CACHE_MAXLEN); ++n) {
    ojson event = dev_event(n);
    event["data"]["text"] = filler;
    orchestrator()._emit("p1", event);
  }
  auto ws = connect();
  ASSERT_EQ(next(*ws)["type"], "status");
  std::vector<int> replayed = numbers(*ws, _EVENT_CACHE_MAXLEN);
  ASSERT_EQ(replayed.size(), _EVENT_CACHE_MAXLEN) << "closed with " << ws->close_code();
  for (size_t i = 0; i < replayed.size(); ++i) ASSERT_EQ(replayed[i], static_cast<int>(i));
  orchestrator()._emit("p1", dev_event(-5));
  EXPECT_EQ(next(*ws), dev_event(-5));
}

// A run emits from a worker thread while sockets connect: each sees the status, then every
// event up to the last, in order; only events of the short span between the listener and the
// replay copy may come twice.
TEST_F(DevEventsSocketTest, NoEventIsLostWhileARunEmitsDuringTheConnection) {
  constexpr int kEvents = 3000;
  orchestrator().ensure_project("p1", {})->set_status("running");
  std::thread run([] {
    for (int n = 0; n < kEvents; ++n) {
      orchestrator()._emit("p1", dev_event(n));
      if (n % 100 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::unique_ptr<qvtest::WsClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(connect());
    std::this_thread::sleep_for(3ms);
  }
  run.join();
  for (size_t c = 0; c < clients.size(); ++c) {
    SCOPED_TRACE(c);
    auto& ws = *clients[c];
    ASSERT_EQ(next(ws)["type"], "status");
    int expected = -1;  // the next new number; -1 before the first
    int repeats = 0;
    while (expected != kEvents) {
      ojson message = next(ws);
      ASSERT_FALSE(message.is_null()) << "event " << expected << " never arrived";
      int n = message["data"]["n"].get<int>();
      if (expected == -1) expected = n;
      if (n < expected) {
        ++repeats;
        continue;
      }
      ASSERT_EQ(n, expected) << "an event was lost";
      ++expected;
    }
    EXPECT_LT(repeats, kEvents);
  }
}

TEST_F(DevEventsSocketTest, ARemotePeerIsRefusedBeforeTheHandshake) {
  qvtest::WsClient remote(server_->port(), "/ws/p1", {{"Host", "dev.example"}});
  EXPECT_FALSE(remote.connected());
  EXPECT_EQ(remote.handshake_status(), 403);
}

// While the loop is held up, a worker emits more events than the socket's queue holds: the
// socket is closed with 1013 and its listener removed; a new socket catches up from the replay.
TEST_F(DevEventsSocketTest, AQueueThatOverflowsClosesTheSocket) {
  qvtest::LogCapture log("dev_events_ws");
  auto ws = connect();
  ASSERT_EQ(next(*ws)["type"], "status");
  std::promise<void> release;
  std::promise<void> held;
  http::post_to_loop([&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  const int total = static_cast<int>(DEV_EVENTS_QUEUE_LIMIT) + 10;
  for (int n = 0; n < total; ++n) orchestrator()._emit("p1", dev_event(n));
  release.set_value();
  while (ws->receive_text(5s)) {
  }
  EXPECT_FALSE(ws->timed_out());
  EXPECT_EQ(ws->close_code(), 1013);
  EXPECT_EQ(ws->close_reason(), "event queue overflow");
  auto warnings = log.at(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("fell too far behind"), std::string::npos);

  auto again = connect();
  ASSERT_EQ(next(*again)["type"], "status");
  std::vector<int> replayed = numbers(*again, _EVENT_CACHE_MAXLEN);
  ASSERT_EQ(replayed.size(), _EVENT_CACHE_MAXLEN);
  EXPECT_EQ(replayed.back(), total - 1);
}

// The client closes (with a close frame, or by dropping the connection) while no event comes:
// the handler notices at once and removes its listener.
TEST_F(DevEventsSocketTest, AClosedSocketEndsItsHandlerAndGivesUpItsListener) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "closed");
    qvtest::LogCapture log("dev_events_ws");
    auto ws = connect();
    ASSERT_EQ(next(*ws)["type"], "status");
    if (drop) ws->drop();
    else ws->close();
    auto ended = [&] {
      for (const auto& line : log.at(spdlog::level::debug))
        if (line == "a push socket of project p1 ended; its listener is removed") return true;
      return false;
    };
    for (int i = 0; i < 500 && !ended(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended());
  }
  orchestrator()._emit("p1", dev_event(1));
}

}  // namespace
}  // namespace quorvanel
