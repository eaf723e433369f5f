#include <gtest/gtest.h>

#include "backend/agents/cli_runner.h"
#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/utils/trace_context.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/support/fake_agent.h"

namespace quorvanel {
namespace {

using qvtest::oj;
using qvtest::out_step;

constexpr const char* kCostModel = "claude-sonnet-4-5";

class RunnerCostTest : public ::testing::Test {
 protected:
  void SetUp() override { qvtest::use_offline_prices(); }
  qvtest::TempDir project;
};

TEST_F(RunnerCostTest, TurnCostFromTheToolsRunningTotalsAsATable) {
  const double estimate = calculate_cost(kCostModel, 1000, 200, 0, 0);
  ASSERT_GT(estimate, 0);
  struct Step {
    oj total;                   // the result's total_cost_usd
    std::optional<double> turn;  // nullopt: the price estimate
    std::string source;
  };
  struct Case {
    std::string name;
    bool resumed;
    std::optional<std::string> session;  // the session the results name
    std::vector<Step> steps;
    double session_cost;
  } cases[] = {
      {"running totals of one session", false, "s1",
       {{52.20846225, 52.208462, "cli_total_first_turn"},
        {52.3685985, 0.160136, "cli_total_delta"},
        {83.96183675, 31.593238, "cli_total_delta"}},
       83.961836},
      {"a resumed session", true, "s1",
       {{10.0, std::nullopt, "estimated_from_usage_resumed"}, {10.5, 0.5, "cli_total_delta"}},
       round_places(estimate + 0.5, 6)},
      {"the tool restarted its count", false, "s1",
       {{5.0, 5.0, "cli_total_first_turn"},
        {2.0, std::nullopt, "estimated_from_usage_after_reset"},
        {2.5, 0.5, "cli_total_delta"}},
       round_places(5.0 + estimate + 0.5, 6)},
      {"no usable total", false, "s1",
       {{nullptr, std::nullopt, "estimated_from_usage"}, {"abc", std::nullopt, "estimated_from_usage"},
        {"1.25", 1.25, "cli_total_first_turn"}},
       round_places(2 * estimate + 1.25, 6)},
      {"two sessions apart", false, std::nullopt,
       {{1.0, 1.0, "cli_total_first_turn"}, {1.5, 1.5, "cli_total_first_turn"}}, 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CLIAgentRunner runner(project.path());
    if (c.resumed) runner.set_session_id("s1");
    runner._reset_cost_tracking_for_process();
    int n = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.total.dump());
      // Without a session anywhere, every result counts on its own.
      std::optional<std::string> session = c.session;
      if (!session) trace_context::current().session_id = "-";
      TurnCost cost = runner._resolve_turn_cost(kCostModel, 1000, 200, 0, 0, step.total,
                                                session ? session : std::optional<std::string>("t" + std::to_string(n++)));
      EXPECT_DOUBLE_EQ(cost.turn_cost_usd, step.turn.value_or(estimate));
      EXPECT_EQ(cost.cost_source, step.source);
      EXPECT_DOUBLE_EQ(cost.estimated_cost_usd, estimate);
      EXPECT_EQ(runner.last_cost_source(), step.source);
      EXPECT_DOUBLE_EQ(runner.last_turn_cost_usd(), cost.turn_cost_usd);
      EXPECT_EQ(runner.last_raw_cli_total_cost_usd().has_value(), cost.raw_cli_total_cost_usd.has_value());
    }
    EXPECT_DOUBLE_EQ(runner.cost_usd(), c.session_cost);
  }
}

TEST_F(RunnerCostTest, ANewChildKeepsTheSessionCostOnlyWhenItResumes) {
  CLIAgentRunner runner(project.path());
  runner._reset_cost_tracking_for_process();
  runner._resolve_turn_cost(kCostModel, 1, 1, 0, 0, 2.0, std::string("s1"));
  EXPECT_DOUBLE_EQ(runner.cost_usd(), 2.0);
  runner.set_session_id("s1");
  runner._reset_cost_tracking_for_process();
  EXPECT_DOUBLE_EQ(runner.cost_usd(), 2.0);
  EXPECT_EQ(runner.last_cost_source(), "");
  EXPECT_FALSE(runner.last_raw_cli_total_cost_usd());
  // The stored total of the session survives too: the next total is a difference.
  EXPECT_EQ(runner._resolve_turn_cost(kCostModel, 1, 1, 0, 0, 2.75, std::string("s1")).cost_source, "cli_total_delta");
  runner.set_session_id(std::nullopt);
  runner._reset_cost_tracking_for_process();
  EXPECT_DOUBLE_EQ(runner.cost_usd(), 0);
}

TEST_F(RunnerCostTest, ResumedRunsOfOneRunnerAddUpPerSession) {
  qvtest::FakeAgent agent;
  auto scenario = [](double total) {
    return oj{{"steps", {out_step(qvtest::assistant_line({qvtest::text_block("x")}, nullptr, "s1")),
                         out_step(qvtest::result_line({{"session_id", "s1"}, {"total_cost_usd", total},
                                                       {"usage", {{"input_tokens", 1000}, {"output_tokens", 200}}}}))}}};
  };
  qvtest::EventLog log;
  CLIAgentRunner runner(project.path(), log.callback());
  agent.set_scenario(scenario(1.5));
  runner._run_once("", "first");
  agent.set_scenario(scenario(2.0));
  runner._run_once("", "second");
  oj argv = agent.record()["argv"];
  EXPECT_EQ(argv[argv.size() - 2], "--resume");
  EXPECT_EQ(argv[argv.size() - 1], "s1");

  // The same runner keeps the session's last total: the resumed child's total is a difference.
  auto stats = log.of_type("agent_stats");
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].data["cost_usd"], 1.5);
  EXPECT_EQ(stats[0].data["cost_source"], "cli_total_first_turn");
  EXPECT_EQ(stats[1].data["cost_source"], "cli_total_delta");
  EXPECT_DOUBLE_EQ(stats[1].data["cost_usd"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(stats[1].data["session_cost_usd"].get<double>(), 2.0);
  EXPECT_EQ(stats[1].data["raw_cli_total_cost_usd"], 2.0);

  // A new runner on a saved session (a chat window coming back) has no earlier total: the
  // tool's figure then holds turns of processes before it, and the price estimate stands in.
  qvtest::EventLog resumed_log;
  CLIAgentRunner resumed(project.path(), resumed_log.callback());
  resumed.set_session_id("s1");
  agent.set_scenario(scenario(2.6));
  resumed._run_once("", "third");
  const double estimate = calculate_cost("unknown", 1000, 200, 0, 0);
  auto resumed_stats = resumed_log.of_type("agent_stats");
  ASSERT_EQ(resumed_stats.size(), 1u);
  EXPECT_EQ(resumed_stats[0].data["cost_source"], "estimated_from_usage_resumed");
  EXPECT_DOUBLE_EQ(resumed_stats[0].data["cost_usd"].get<double>(), estimate);
  EXPECT_DOUBLE_EQ(resumed.cost_usd(), estimate);
  EXPECT_DOUBLE_EQ(runner.cost_usd(), 2.0);
}

TEST_F(RunnerCostTest, StatisticsPayloadKeysTotalsAndTheImageLine) {
  TurnTokens tokens{100, 5, 90, 20, 0};
  TurnCost cost{0.01, 0.03, 0.5, 0.02, "cli_total_delta"};
  RunnerMetadata meta{"claude-sonnet-4-5", "claude", "coder"};
  oj plain = CLIAgentRunner::_build_agent_stats_payload(kCostModel, tokens, cost, "USD", 7.1, 800, 3, "s1", meta);
  std::vector<std::string> keys;
  for (auto it = plain.begin(); it != plain.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"input_tokens", "output_tokens", "cache_read_tokens", "cache_creation_tokens",
                                            "reasoning_output_tokens", "tokens_used", "cost_usd", "session_cost_usd",
                                            "raw_cli_total_cost_usd", "cost_source", "currency", "exchange_rate",
                                            "duration_ms", "num_turns", "session_id", "cost_breakdown", "model",
                                            "provider", "agent_type"}));
  EXPECT_EQ(plain["input_tokens"], 100);
  EXPECT_EQ(plain["tokens_used"], 215);
  EXPECT_EQ(plain["cost_usd"], 0.01);
  EXPECT_EQ(plain["session_cost_usd"], 0.03);
  EXPECT_EQ(plain["raw_cli_total_cost_usd"], 0.5);
  EXPECT_EQ(plain["exchange_rate"], 7.1);
  EXPECT_EQ(plain["duration_ms"], 800);
  oj missing = CLIAgentRunner::_build_agent_stats_payload(kCostModel, tokens, TurnCost{}, "USD", 7.1, nullptr, "x", "",
                                                          meta);
  EXPECT_EQ(missing["duration_ms"], 0);
  EXPECT_EQ(missing["num_turns"], 0);
  EXPECT_TRUE(missing["raw_cli_total_cost_usd"].is_null());

  oj with_image = CLIAgentRunner::_build_agent_stats_payload(kCostModel, tokens, cost, "USD", 7.1, 800, 3, "s1", meta, 1);
  EXPECT_EQ(with_image["cost_usd"], plain["cost_usd"]);
  EXPECT_EQ(with_image["cost_breakdown"]["total_cost_usd"], plain["cost_breakdown"]["total_cost_usd"]);
  const oj& image = with_image["cost_breakdown"]["components"][1];
  EXPECT_EQ(image["key"], "image");
  EXPECT_EQ(image["count"], 1);
  EXPECT_EQ(image["included_in_total"], false);
  EXPECT_EQ(image["cost_usd"], 0.0);

  // The count is taken once: the statistics after it have none.
  CLIAgentRunner runner(project.path());
  runner.set_next_turn_image_count(2);
  EXPECT_EQ(runner._consume_next_turn_image_count(), 2);
  EXPECT_EQ(runner._consume_next_turn_image_count(), 0);
  runner.set_next_turn_image_count(-4);
  EXPECT_EQ(runner._consume_next_turn_image_count(), 0);
}

TEST_F(RunnerCostTest, MetadataFromTheProviderInstance) {
  struct Case {
    std::string name;
    nlohmann::json instance;  // null: none configured
    std::string model, provider;
  } cases[] = {
      {"none", nullptr, "unknown", "unknown"},
      {"claude", {{"id", "p"}, {"type", "claude"}, {"model", "claude-opus-4"}}, "claude-opus-4", "claude"},
      {"no type or model", {{"id", "p"}}, "unknown", "claude"},
      {"bedrock in capitals", {{"id", "p"}, {"type", "claude"}, {"base_url", "https://BEDROCK-runtime.example"}, {"model", "m"}},
       "m", "bedrock"},
      {"vertex", {{"id", "p"}, {"type", "claude"}, {"base_url", "https://x.vertex.example"}}, "unknown", "vertex"},
      {"openai", {{"id", "p"}, {"type", "openai"}, {"model", "gpt-5"}}, "gpt-5", "openai"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::set_provider_instances(c.instance.is_null() ? nlohmann::json::array() : nlohmann::json::array({c.instance}),
                                   c.instance.is_null() ? "" : "p");
    CLIAgentRunner runner(project.path(), {}, {}, {}, "reviewer");
    RunnerMetadata meta = runner._get_metadata();
    EXPECT_EQ(meta.model, c.model);
    EXPECT_EQ(meta.provider, c.provider);
    EXPECT_EQ(meta.agent_type, "reviewer");
  }
  // The runner's own instance wins over the selected one.
  qvtest::set_provider_instances(nlohmann::json::array({{{"id", "a"}, {"model", "ma"}}, {{"id", "b"}, {"model", "mb"}}}), "a");
  CLIAgentRunner runner(project.path(), {}, {}, {}, "x", "b");
  EXPECT_EQ(runner._get_metadata().model, "mb");
}

}  // namespace
}  // namespace quorvanel
