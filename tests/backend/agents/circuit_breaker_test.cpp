#include "backend/agents/circuit_breaker.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/utils/process_object.h"
#include "tests/backend/agents/runner_test_util.h"

namespace quorvanel {
namespace {

TEST(CircuitBreaker, OpensAtFiveBreakingFailuresProbesAfterTheCoolDownAndClosesOnSuccess) {
  qvtest::ManualClock clock;
  ProviderCircuitBreaker breaker("p1", 5, 60, clock.fn());
  EXPECT_EQ(breaker.state(), "closed");

  // Rate limits and other types never count.
  for (const char* type : {"rate_limit", "api_error", "context_overflow", "permission_error"})
    breaker.record_failure(type);
  EXPECT_EQ(breaker.failure_count(), 0);

  for (const char* type : {"invalid_key", "upstream_error", "insufficient_funds", "upstream_error"})
    breaker.record_failure(type);
  EXPECT_EQ(breaker.state(), "closed");
  EXPECT_TRUE(breaker.allow_request());
  breaker.record_failure("upstream_error");
  EXPECT_EQ(breaker.state(), "open");
  EXPECT_EQ(breaker.failure_count(), 5);
  EXPECT_FALSE(breaker.allow_request());

  // A failure counted while open (a run that started earlier) restarts the cool-down.
  clock.advance(59.9);
  EXPECT_FALSE(breaker.allow_request());
  breaker.record_failure("invalid_key");
  clock.advance(30);
  EXPECT_FALSE(breaker.allow_request());
  EXPECT_EQ(breaker.state(), "open");

  // 60 s after the last failure: half open, every request passes until a result decides.
  clock.advance(30);
  EXPECT_TRUE(breaker.allow_request());
  EXPECT_EQ(breaker.state(), "half_open");
  EXPECT_TRUE(breaker.allow_request());

  // The probe fails: open again at once (the count was never reset).
  breaker.record_failure("upstream_error");
  EXPECT_EQ(breaker.state(), "open");
  EXPECT_FALSE(breaker.allow_request());

  // The next probe succeeds: closed, count 0, and it takes five failures again.
  clock.advance(60);
  EXPECT_TRUE(breaker.allow_request());
  breaker.record_success();
  EXPECT_EQ(breaker.state(), "closed");
  EXPECT_EQ(breaker.failure_count(), 0);
  for (int i = 0; i < 4; ++i) breaker.record_failure("invalid_key");
  EXPECT_EQ(breaker.state(), "closed");

  // A success while closed keeps it closed and clears the count.
  breaker.record_success();
  EXPECT_EQ(breaker.failure_count(), 0);
}

TEST(CircuitBreaker, TheRegistryMakesOneBreakerPerProviderAndStaysBounded) {
  qvtest::ManualClock clock;
  make_process_object<CircuitBreakerRegistry>(CircuitBreakerSettings{.clock = clock.fn(), .max_breakers = 3});
  auto a = circuit_breaker::get("a");
  EXPECT_EQ(a, circuit_breaker::get("a"));
  EXPECT_NE(a, circuit_breaker::get("b"));
  EXPECT_EQ(a->provider_id, "a");
  EXPECT_EQ(a->failure_threshold, 5);
  EXPECT_EQ(a->cooldown_seconds, 60);
  for (int i = 0; i < 5; ++i) a->record_failure("invalid_key");
  clock.advance(10);
  EXPECT_FALSE(a->allow_request()) << "the registry's clock is the breakers' clock";

  // Full: breakers holding nothing make room; the failing one is kept.
  circuit_breaker::get("c");
  circuit_breaker::get("d");
  auto& registry = process_object<CircuitBreakerRegistry>();
  EXPECT_LE(registry.size(), 3u);
  EXPECT_EQ(circuit_breaker::get("a"), a);
  EXPECT_EQ(circuit_breaker::get("a")->state(), "open");
}

TEST(CircuitBreaker, ThreadsShareBreakersWithoutLosingCounts) {
  make_process_object<CircuitBreakerRegistry>();
  constexpr int kThreads = 8;
  constexpr int kFailures = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kFailures; ++i) {
        auto breaker = circuit_breaker::get("shared-" + std::to_string(i % 4));
        breaker->record_failure("upstream_error");
        breaker->allow_request();
        (void)breaker->state();
      }
    });
  for (auto& th : threads) th.join();
  int total = 0;
  for (int i = 0; i < 4; ++i) {
    auto breaker = circuit_breaker::get("shared-" + std::to_string(i));
    total += breaker->failure_count();
    EXPECT_EQ(breaker->state(), "open");
  }
  EXPECT_EQ(total, kThreads * kFailures);
}

}  // namespace
}  // namespace quorvanel
