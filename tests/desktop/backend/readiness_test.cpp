// Readiness wait against a local HTTP server on an ephemeral port.
#include <gtest/gtest.h>

#include "desktop/src/backend/readiness.h"
#include "tests/desktop/support/desktop_test_support.h"

namespace {

using namespace quorvanel::desktop;
using qvdesk::TestHttpServer;
using Reply = TestHttpServer::Reply;

ProbeSettings quick(int attempts) {
  ProbeSettings s;
  s.attempts = attempts;
  s.pause = std::chrono::milliseconds(20);
  s.response_timeout = std::chrono::milliseconds(300);
  return s;
}

struct ProbeCase {
  const char* name;
  TestHttpServer::Handler handler;
  int attempts;
  bool ready;
  const char* error_part;  // expected in the error text when not ready
  int healthz_requests;
  int readyz_requests;
};

TEST(ReadinessWait, OutcomesByAnswer) {
  const ProbeCase cases[] = {
      {"both 200 at once", [](const std::string&, int) { return Reply{200}; }, 5, true, "", 1, 1},
      {"healthz 500: readyz never asked",
       [](const std::string& p, int) { return Reply{p == "/healthz" ? 500 : 200}; }, 3, false,
       "backend readiness probe timed out after 30 seconds", 3, 0},
      {"readyz 503 every time",
       [](const std::string& p, int) { return Reply{p == "/readyz" ? 503 : 200}; }, 3, false,
       "backend readiness probe timed out after 30 seconds", 3, 3},
      {"204 is not ready", [](const std::string&, int) { return Reply{204}; }, 2, false,
       "timed out", 2, 0},
      {"closed without an answer",
       [](const std::string&, int) { return Reply{200, /*close_without_answer=*/true}; }, 5,
       false, "backend probe failed for http://127.0.0.1:", 1, 0},
      {"accepted and never answered: a time-out, not an error",
       [](const std::string&, int) { return Reply{200, false, /*hang=*/true}; }, 2, false,
       "backend readiness probe timed out after 30 seconds", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server(c.handler);
    auto r = wait_for_backend_ready(server.port(), {}, quick(c.attempts));
    EXPECT_EQ(r.ok(), c.ready);
    if (!c.ready) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
    EXPECT_EQ(server.count("/healthz"), c.healthz_requests);
    EXPECT_EQ(server.count("/readyz"), c.readyz_requests);
  }
}

TEST(ReadinessWait, ClosedConnectionNamesTheHealthzUrlAndCause) {
  TestHttpServer server([](const std::string&, int) { return Reply{200, true}; });
  auto r = wait_for_backend_ready(server.port(), {}, quick(5));
  ASSERT_FALSE(r.ok());
  const std::string prefix =
      "backend probe failed for http://127.0.0.1:" + std::to_string(server.port()) + "/healthz: ";
  EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  EXPECT_GT(r.error().size(), prefix.size());
}

TEST(ReadinessWait, RefusedThreeAttemptsThenReadyAtTheFourth) {
  qvdesk::HostWorld world;
  auto app = qvdesk::make_test_app(world.resources());
  TestHttpServer server([](const std::string&, int) { return Reply{200}; }, /*listen_now=*/false);
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1250));
    server.start_listening();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = wait_for_backend_ready(server.port());
  auto elapsed = std::chrono::steady_clock::now() - started;
  opener.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_GE(elapsed, std::chrono::milliseconds(1400));
  EXPECT_EQ(server.count("/healthz"), 1);
  EXPECT_EQ(qvdesk::count_lines_with(world.log_text(), "[INFO] backend ready after 4 probe(s)"), 1)
      << world.log_text();
}

TEST(ReadinessWait, SixtyAttemptsOfTwoRequestsThenTheFixedTimeOut) {
  TestHttpServer server([](const std::string& p, int) { return Reply{p == "/readyz" ? 503 : 200}; });
  auto r = wait_for_backend_ready(server.port());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "backend readiness probe timed out after 30 seconds");
  EXPECT_EQ(server.count("/healthz"), 60);
  EXPECT_EQ(server.count("/readyz"), 60);
}

TEST(ReadinessWait, AnExitedChildEndsTheWaitWithItsStatus) {
  TestHttpServer server([](const std::string& p, int) { return Reply{p == "/readyz" ? 503 : 200}; });
  int asked = 0;
  ReadinessHooks hooks;
  hooks.child_exited = [&]() -> std::optional<std::string> {
    if (++asked < 3) return std::nullopt;
    return "exit status: 3";
  };
  auto r = wait_for_backend_ready(server.port(), hooks, quick(60));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "backend process exited before it became ready (exit status: 3)");
  EXPECT_EQ(server.count("/healthz"), 2);
}

TEST(ReadinessWait, ACancelledSleepEndsTheWait) {
  TestHttpServer server([](const std::string&, int) { return Reply{503}; });
  ReadinessHooks hooks;
  hooks.sleep = [](std::chrono::milliseconds) { return false; };
  auto r = wait_for_backend_ready(server.port(), hooks, quick(60));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(server.count("/healthz"), 1);
}

}  // namespace
