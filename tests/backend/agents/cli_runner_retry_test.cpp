// Retries, provider fallback and circuit breakers of CLIAgentRunner::run, and the retry loop
// of persistent runs, with the fake agent tool: each provider instance has its own base URL,
// and the fake's scenario picks its behaviour by ANTHROPIC_BASE_URL.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "backend/agents/circuit_breaker.h"
#include "backend/agents/cli_api_error.h"
#include "backend/agents/cli_runner.h"
#include "backend/foundation/settings/config.h"
#include "backend/utils/process_object.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fresh_home.h"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using qvtest::oj;
using qvtest::out_step;
using Clock = std::chrono::steady_clock;

const oj kRateLimited = out_step(qvtest::result_line(
    {{"is_error", true}, {"duration_api_ms", 0}, {"result", "API Error: 429 Too Many Requests"}}));
const oj kBadKey = out_step(qvtest::result_line(
    {{"is_error", true}, {"duration_api_ms", 0}, {"result", "Invalid API key · Please run /login"}}));
const oj kOverloaded = out_step(qvtest::result_line(
    {{"is_error", true}, {"duration_api_ms", 0}, {"result", "API Error: 503 Service Unavailable"}}));
const oj kTooLong = out_step(qvtest::result_line(
    {{"is_error", true}, {"duration_api_ms", 0}, {"result", "prompt is too long and exceeds the context window"}}));

// One attempt of the fake: the steps, then exit 0.
oj fake_attempt(const std::vector<oj>& steps) { return {{"steps", steps}}; }
oj answer(const std::string& text) {
  return fake_attempt({out_step(qvtest::assistant_line({qvtest::text_block(text)})), out_step(qvtest::result_line({}))});
}
std::string base_url_of(const std::string& id) { return "https://" + id + ".example"; }

// A scenario by provider: the fake sees the provider's base URL in its environment.
oj per_provider(const std::map<std::string, oj>& attempts) {
  oj cases = oj::object();
  for (const auto& [id, attempt] : attempts) cases[base_url_of(id)] = attempt;
  return {{"by_env", {{"ANTHROPIC_BASE_URL", cases}}}};
}

oj retry_instance(const std::string& id, const std::string& type = "claude") {
  return {{"id", id}, {"type", type}, {"name", id}, {"model", "claude-sonnet-4-5"}, {"base_url", base_url_of(id)}};
}

class CliRunnerRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::use_offline_prices();
    make_process_object<CircuitBreakerRegistry>(CircuitBreakerSettings{.clock = clock.fn()});
  }

  // Instances p1, p2, p3 of Claude, p1 selected.
  void three_providers(const std::string& type_of_p2 = "claude", const std::string& type_of_p3 = "claude") {
    qvtest::set_provider_instances(
        nlohmann::json::array({retry_instance("p1"), retry_instance("p2", type_of_p2), retry_instance("p3", type_of_p3)}),
        "p1");
  }

  std::unique_ptr<CLIAgentRunner> make_runner(std::optional<std::string> provider,
                                              std::vector<std::string> fallbacks = {}, StopCallback stop = {}) {
    auto runner = std::make_unique<CLIAgentRunner>(project.path(), log.callback(), std::move(stop), nullptr, "coder",
                                                   std::move(provider), std::move(fallbacks));
    runner->timings.watchdog_interval = 100ms;
    runner->timings.exit_wait = 2s;
    runner->timings.kill_wait = 2s;
    runner->timings.drain_after_exit = 300ms;
    runner->timings.retry_delay_unit = 1ms;
    return runner;
  }

  std::vector<int> retry_waits() const {
    std::vector<int> waits;
    for (const auto& e : log.of_type("api_retry")) waits.push_back(e.data["retry_in"].get<int>());
    return waits;
  }

  qvtest::ManualClock clock;
  qvtest::FakeAgent agent;
  qvtest::TempDir project;
  qvtest::EventLog log;
};

TEST_F(CliRunnerRetryTest, ARateLimitSixTimesIsRetriedFiveTimesThenRaisedOrHandedToTheFallback) {
  three_providers();
  agent.set_scenario(per_provider({{"p1", fake_attempt({kRateLimited})}, {"p2", answer("from p2")}}));

  // A single provider: five retries after the Part's waits, then the error with retried 5.
  auto alone = make_runner("p1");
  try {
    alone->run("", "task");
    ADD_FAILURE() << "no error raised";
  } catch (const CLIAPIError& e) {
    EXPECT_EQ(e.error_type, "rate_limit");
    EXPECT_EQ(e.message(), "模型 API 限流（429），请求频率超出配额");
    EXPECT_EQ(e.retried, 5);
  }
  EXPECT_EQ(retry_waits(), (std::vector<int>{2, 4, 8, 16, 32}));
  auto retries = log.of_type("api_retry");
  for (size_t i = 0; i < retries.size(); ++i) {
    EXPECT_EQ(retries[i].data["attempt"], i + 1);
    EXPECT_EQ(retries[i].data["max_retries"], 5);
    EXPECT_EQ(retries[i].data["error_type"], "rate_limit");
  }
  EXPECT_EQ(log.of_type("agent_start").size(), 6u);
  // Each attempt's error is out once the loop has decided: the retried ones marked, the
  // last one, which ends the run, not.
  auto attempt_errors = log.of_type("error");
  ASSERT_EQ(attempt_errors.size(), 6u);
  for (size_t i = 0; i < attempt_errors.size(); ++i)
    EXPECT_EQ(attempt_errors[i].data.value("will_retry", false), i + 1 < attempt_errors.size()) << i;
  EXPECT_TRUE(log.of_type("provider_fallback").empty());
  EXPECT_EQ(circuit_breaker::get("p1")->state(), "closed") << "rate limits never count";
  EXPECT_EQ(circuit_breaker::get("p1")->failure_count(), 0);

  // With a fallback: the same five retries, then the run goes on on the fallback.
  log.clear();
  auto runner = make_runner("p1", {"p2"});
  EXPECT_EQ(runner->run("", "task"), "from p2");
  EXPECT_EQ(retry_waits(), (std::vector<int>{2, 4, 8, 16, 32}));
  auto fallbacks = log.of_type("provider_fallback");
  ASSERT_EQ(fallbacks.size(), 1u);
  EXPECT_EQ(fallbacks[0].data, (oj{{"provider_instance_id", "p2"}, {"fallback_index", 1}, {"total_providers", 2},
                                   {"reason", "rate_limit"}}));
  EXPECT_EQ(log.of_type("agent_start").size(), 7u);
  EXPECT_EQ(runner->provider_instance_id(), "p2");
  for (const auto& error : log.of_type("error")) EXPECT_EQ(error.data["will_retry"], true) << "the run went on";
}

TEST_F(CliRunnerRetryTest, AnInvalidKeyGoesStraightToTheFallbackWhichTheRunnerKeeps) {
  three_providers();
  agent.set_scenario(per_provider({{"p1", fake_attempt({kBadKey})}, {"p2", answer("from p2")}}));
  auto runner = make_runner("p1", {"p2"});
  EXPECT_EQ(runner->run("", "task"), "from p2");
  EXPECT_TRUE(log.of_type("api_retry").empty());
  auto fallbacks = log.of_type("provider_fallback");
  ASSERT_EQ(fallbacks.size(), 1u);
  EXPECT_EQ(fallbacks[0].data["fallback_index"], 1);
  EXPECT_EQ(fallbacks[0].data["reason"], "invalid_key");
  EXPECT_EQ(circuit_breaker::get("p1")->failure_count(), 1);
  EXPECT_EQ(circuit_breaker::get("p2")->failure_count(), 0);
  auto errors = log.of_type("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].data["error_type"], "invalid_key");
  EXPECT_EQ(errors[0].data["will_retry"], true) << "the fallback took the run over";

  // The next run starts on the provider the runner switched to.
  log.clear();
  EXPECT_EQ(runner->run("", "again"), "from p2");
  EXPECT_TRUE(log.of_type("provider_fallback").empty());
  EXPECT_EQ(log.of_type("agent_start").size(), 1u);
}

TEST_F(CliRunnerRetryTest, ErrorsThatAreNotRetriedEndOnTheLastProviderAndOtherFailuresPassUntouched) {
  three_providers();
  struct Case {
    std::string name;
    oj attempt;
    std::string type;
  } cases[] = {
      {"invalid key", fake_attempt({kBadKey}), "invalid_key"},
      {"context overflow", fake_attempt({kTooLong}), "context_overflow"},
      {"a type the tool reports", fake_attempt({out_step(oj{{"type", "error"}, {"error", {{"type", "weird"}, {"message", "odd"}}}})}),
       "weird"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    agent.set_scenario(per_provider({{"p1", c.attempt}}));
    auto runner = make_runner("p1");
    try {
      runner->run("", "task");
      ADD_FAILURE() << "no error raised";
    } catch (const CLIAPIError& e) {
      EXPECT_EQ(e.error_type, c.type);
      EXPECT_EQ(e.retried, 0);
    }
    EXPECT_EQ(log.of_type("agent_start").size(), 1u);
    EXPECT_TRUE(log.of_type("api_retry").empty());
  }

  // The tool missing is no model error: raised at once, the breaker untouched.
  const int before = circuit_breaker::get("p1")->failure_count();
  qvtest::EnvGuard cli("CLAUDE_CLI_PATH", (agent.dir() / "no-such-claude").string());
  qvtest::EnvGuard path("PATH", (agent.dir() / "empty-bin").string());
  auto runner = make_runner("p1", {"p2"});
  EXPECT_THROW(runner->run("", "task"), CLINotFoundError);
  EXPECT_EQ(circuit_breaker::get("p1")->failure_count(), before);
  EXPECT_TRUE(log.of_type("provider_fallback").empty());
}

TEST_F(CliRunnerRetryTest, AFallbackOfAnotherAgentToolIsRefused) {
  struct Case {
    std::string type, message;
  } cases[] = {
      {"codex", "切换到 codex 类型 provider p2，需要外层处理"},
      {"openai", "切换到 openai 类型 provider p2，需要外层处理"},
      {"gemini", "切换到 gemini 类型 provider p2，需要外层处理"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    log.clear();
    three_providers(c.type);
    agent.set_scenario(per_provider({{"p1", fake_attempt({kBadKey})}, {"p2", answer("never")}}));
    auto runner = make_runner("p1", {"p2", "p3"});
    try {
      runner->run("", "task");
      ADD_FAILURE() << "no error raised";
    } catch (const CLIAPIError& e) {
      EXPECT_EQ(e.error_type, "provider_fallback_cross_type");
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.detail, "p2");
    }
    EXPECT_EQ(log.of_type("agent_start").size(), 1u) << "nothing ran on the other tool's provider";
    EXPECT_TRUE(log.of_type("provider_fallback").empty());
    EXPECT_EQ(runner->provider_instance_id(), "p1");
    // The invalid key went out as a failure the run goes on from; the refusal that ends the
    // run follows as the run's last error.
    auto errors = log.of_type("error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].data["error_type"], "invalid_key");
    EXPECT_EQ(errors[0].data["will_retry"], true);
    EXPECT_EQ(errors[1].data, (oj{{"error_type", "provider_fallback_cross_type"}, {"message", c.message}}));
  }
}

TEST_F(CliRunnerRetryTest, AFinalFailureThatReportsNothingItselfStillEndsTheRunWithAnError) {
  // The tool's error output only comes as "stderr_summary"; when it ends a run whose earlier
  // failures went out marked, the run's end is one unmarked error of it.
  three_providers();
  const oj by_error_output = {{"steps", {{{"err", "Error: 401 Unauthorized"}}}}, {"exit_code", 1}};
  struct Case {
    std::string name;
    oj scenario;
    std::vector<std::string> fallbacks;
    std::string first_type;
  } cases[] = {
      {"after a retry", {{"sequence", {fake_attempt({kRateLimited}), by_error_output}}}, {}, "rate_limit"},
      {"on the fallback", per_provider({{"p1", fake_attempt({kBadKey})}, {"p2", by_error_output}}), {"p2"}, "invalid_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    agent.set_scenario(c.scenario);
    std::string message;
    try {
      make_runner("p1", c.fallbacks)->run("", "task");
      ADD_FAILURE() << "no error raised";
    } catch (const CLIAPIError& e) {
      EXPECT_EQ(e.error_type, "invalid_key");
      message = e.message();
    }
    EXPECT_EQ(log.of_type("stderr_summary").size(), 1u);
    auto errors = log.of_type("error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].data["error_type"], c.first_type);
    EXPECT_EQ(errors[0].data["will_retry"], true);
    EXPECT_EQ(errors[1].data, (oj{{"error_type", "invalid_key"}, {"message", message}}));
    EXPECT_EQ(log.events().back().type, "error") << "the run's last event";
  }
}

TEST_F(CliRunnerRetryTest, TheProviderQueue) {
  three_providers();
  struct Case {
    std::string name;
    std::optional<std::string> provider;
    std::vector<std::string> fallbacks;
    std::string selected;
    std::vector<std::string> queue;
  } cases[] = {
      {"the runner's provider first", "p2", {"p1"}, "p1", {"p2", "p1"}},
      {"the selected one without a provider", std::nullopt, {"p2"}, "p3", {"p3", "p2"}},
      {"an empty provider counts as none", "", {}, "p3", {"p3"}},
      {"empty ids and repeats left out", "p1", {"", "p1", "p2", "p3", "p2"}, "p1", {"p1", "p2", "p3"}},
      {"only fallbacks", std::nullopt, {"p2"}, "", {"p2"}},
      {"nothing", std::nullopt, {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config().modify([&](ConfigSettings& s) { s.selected_custom_id = c.selected; });
    EXPECT_EQ(make_runner(c.provider, c.fallbacks)->_provider_queue(), c.queue);
  }

  // Nothing configured at all: "no_provider" before anything starts.
  try {
    make_runner(std::nullopt)->run("", "task");
    ADD_FAILURE() << "no error raised";
  } catch (const CLIAPIError& e) {
    EXPECT_EQ(e.error_type, "no_provider");
    EXPECT_EQ(e.message(), "未配置可用的 provider，请先在设置中配置并选中一个 provider");
  }
  EXPECT_TRUE(log.events().empty());

  // No instance to go over, but the single-provider setting (its kind with its key): the run
  // goes on it, as a persistent run does, and retries a retryable failure there.
  config().modify([](ConfigSettings& s) {
    s.provider = "anthropic";
    s.provider_config = nlohmann::json{{"anthropic", {{"api_key", "sk-single"}}}};
  });
  agent.set_scenario({{"sequence", {fake_attempt({kOverloaded}), answer("on the single provider")}}});
  EXPECT_EQ(make_runner(std::nullopt)->run("", "task"), "on the single provider");
  EXPECT_EQ(agent.sequence_starts(), 2);
}

TEST_F(CliRunnerRetryTest, BreakersOpenAfterFiveBreakingFailuresSkipTheProviderAndProbeAfterTheCoolDown) {
  three_providers();
  agent.set_scenario(per_provider({{"p1", fake_attempt({kOverloaded})}, {"p2", answer("from p2")}}));

  // One run on p1 alone: six upstream failures, the breaker opens at the fifth.
  EXPECT_THROW(make_runner("p1")->run("", "task"), CLIAPIError);
  EXPECT_EQ(circuit_breaker::get("p1")->state(), "open");

  // While it is open every run skips p1: alone there is nothing left...
  log.clear();
  try {
    make_runner("p1")->run("", "task");
    ADD_FAILURE() << "no error raised";
  } catch (const CLIAPIError& e) {
    EXPECT_EQ(e.error_type, "api_error");
    EXPECT_EQ(e.message(), "所有 provider 重试耗尽（含熔断跳过）");
    EXPECT_EQ(e.retried, 0);
  }
  EXPECT_TRUE(log.of_type("agent_start").empty());

  // ...and with a fallback the run moves on to it, for no error of its own.
  log.clear();
  EXPECT_EQ(make_runner("p1", {"p2"})->run("", "task"), "from p2");
  auto fallbacks = log.of_type("provider_fallback");
  ASSERT_EQ(fallbacks.size(), 1u);
  EXPECT_EQ(fallbacks[0].data["reason"], "unknown");
  EXPECT_EQ(fallbacks[0].data["fallback_index"], 1);

  // 60 s later a request passes as a probe; it succeeds and closes the breaker.
  clock.advance(60);
  agent.set_scenario(per_provider({{"p1", answer("p1 is back")}}));
  log.clear();
  EXPECT_EQ(make_runner("p1", {"p2"})->run("", "task"), "p1 is back");
  EXPECT_EQ(circuit_breaker::get("p1")->state(), "closed");
  EXPECT_TRUE(log.of_type("provider_fallback").empty());
}

TEST_F(CliRunnerRetryTest, AStopEndsAWaitingRetryAtOnce) {
  three_providers();
  agent.set_scenario(per_provider({{"p1", fake_attempt({kRateLimited})}, {"p2", answer("never")}}));
  enum class How { kShouldStop, kCancel };
  for (How how : {How::kShouldStop, How::kCancel}) {
    SCOPED_TRACE(how == How::kShouldStop ? "should_stop" : "cancel");
    log.clear();
    std::atomic<bool> stop{false};
    auto runner = make_runner("p1", {"p2"}, [&] { return stop.load(); });
    runner->timings.retry_delay_unit = 10s;  // the first wait would take 20 s
    std::thread stopper([&] {
      while (log.of_type("api_retry").empty()) std::this_thread::sleep_for(5ms);
      if (how == How::kShouldStop) stop = true;
      else runner->_kill_process_tree();
    });
    const auto start = Clock::now();
    try {
      runner->run("", "task");
      ADD_FAILURE() << "no error raised";
    } catch (const CLIAPIError& e) {
      EXPECT_EQ(e.error_type, "rate_limit");
      EXPECT_EQ(e.retried, 0);
    }
    stopper.join();
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(log.of_type("api_retry").size(), 1u);
    EXPECT_EQ(log.of_type("agent_start").size(), 1u) << "no further attempt, no fallback";
  }

  // A cancel of an earlier run does not cut the waits of the next one short.
  log.clear();
  agent.set_scenario({{"sequence", {fake_attempt({kRateLimited}), answer("second try")}}});
  auto runner = make_runner("p1");
  runner->_kill_process_tree();
  EXPECT_EQ(runner->run("", "task"), "second try");
  EXPECT_EQ(retry_waits(), (std::vector<int>{2}));
}

TEST_F(CliRunnerRetryTest, PersistentRetriesStayOnTheProviderAndStopWhenInterrupted) {
  three_providers();
  struct Case {
    std::string name;
    std::vector<oj> attempts;  // the fake's starts in order (the last repeats)
    bool interrupted;
    std::string outcome;       // the text, or the error type
    int retried;
    std::vector<int> waits;
  } cases[] = {
      {"recovers after two retries", {fake_attempt({kOverloaded}), fake_attempt({kRateLimited}), answer("ok")}, false, "ok", 0,
       {2, 4}},
      {"gives up after five retries", {fake_attempt({kOverloaded})}, false, "upstream_error", 5, {2, 4, 8, 16, 32}},
      {"a bad key is not retried", {fake_attempt({kBadKey})}, false, "invalid_key", 0, {}},
      {"paused: raised at once", {fake_attempt({kOverloaded})}, true, "upstream_error", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    agent.set_scenario({{"sequence", c.attempts}});
    auto runner = make_runner("p1", {"p2"});
    runner->_interrupted = c.interrupted;
    auto attempt = [&] { return runner->_run_once("", "task"); };
    try {
      EXPECT_EQ(runner->_retry_persistent(attempt), c.outcome);
    } catch (const CLIAPIError& e) {
      EXPECT_EQ(e.error_type, c.outcome);
      EXPECT_EQ(e.retried, c.retried);
    }
    EXPECT_EQ(retry_waits(), c.waits);
    EXPECT_TRUE(log.of_type("provider_fallback").empty());
    EXPECT_EQ(runner->provider_instance_id(), "p1");
    EXPECT_EQ(circuit_breaker::get("p1")->failure_count(), 0) << "persistent runs leave the breakers alone";
  }
}

}  // namespace
}  // namespace quorvanel
