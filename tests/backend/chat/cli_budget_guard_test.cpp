/*
 * Exercises the estimates that decide whether a chat turn must be confirmed before it is sent.
 * They cover the visible text, the history a native resume may bring back, and a saved checkpoint.
 * Text becomes tokens and tokens become dollars; thresholds on both then yield trigger names, a
 * confirmation flag and a message. The functions under test receive a model name but no prices, so
 * the pricing service has to be set up before each test. Resume checks use recorded stats and can
 * fall back on the length of the saved text.
 */
#include "backend/chat/cli_budget_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/foundation/remote/model_pricing_service.h"
#include "backend/utils/process_object.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Built-in prices only (claude-opus-4-7: 5 and 25 dollars per million tokens), plus a user
// price for a very cheap model; nothing is fetched.
class BudgetGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_process_object<ModelPricingService>(PricingSettings{
        .custom_providers =
            [] {
              return nlohmann::json::parse(
                  R"([{"id": "cheap", "model": "budget-cheap-model", "input_price": 0.01, "output_price": 0.02}])");
            },
        .price_list_url = [] { return std::string(); },
    });
  }
  // At 5 dollars per million input tokens, 6,000,000 tokens reach the 30 dollar threshold, so
  // large inputs cross it by cost.
  static constexpr const char* kOpus = "claude-opus-4-7";
  // At 0.01 dollars per million input tokens, even 5,000,000 tokens cost only 0.05. Token
  // thresholds can therefore be tested without a cost trigger joining in.
  static constexpr const char* kCheap = "budget-cheap-model";
  // Has neither a built-in nor a user price, which leads to the unknown pricing path.
  static constexpr const char* kUnknown = "qq-nonexistent-zz";

  // The stats sit on the assistant message, followed by a user message without any. The code under
  // test has to look back past the last entry to find them.
  static ojson window_with_stats(const std::string& stats) {
    return ojson::array({ojson{{"role", "user"}, {"content", "继续"}},
                         ojson{{"role", "assistant"}, {"content", "好的"}, {"stats", ojson::parse(stats)}},
                         ojson{{"role", "user"}, {"content", "later, without stats"}}});
  }
};

TEST_F(BudgetGuardTest, TextTokens) {
  EXPECT_EQ(estimate_text_tokens(""), 0);
  EXPECT_EQ(estimate_text_tokens("a"), 1);
  // One token stands for three characters, rounded up: seven characters give 3, six give exactly
  // 2.
  EXPECT_EQ(estimate_text_tokens("1234567"), 3);
  EXPECT_EQ(estimate_text_tokens("123456"), 2);
  EXPECT_EQ(estimate_text_tokens("中文字四"), 2) << "characters, not bytes";
  // Each tier starts at its own threshold, so 199,999 is still "none" and 200,000 is already
  // "medium".
  EXPECT_EQ(context_token_tier(199999), "none");
  EXPECT_EQ(context_token_tier(200000), "medium");
  EXPECT_EQ(context_token_tier(1000000), "high");
  EXPECT_EQ(context_token_tier(5000000), "critical");
  EXPECT_EQ(severity_rank("critical"), 3);
  // An unknown severity word ranks 0 and raises no error.
  EXPECT_EQ(severity_rank("bogus"), 0);
}

TEST_F(BudgetGuardTest, VisibleTurnEstimates) {
  // 20,000,000 characters make 6,666,667 tokens, about 33.33 dollars of input alone, which is past
  // the 30 dollar threshold.
  auto big = estimate_turn_budget({.model = kOpus, .message = std::string(20000000, 'x')});
  EXPECT_TRUE(big.requires_confirmation);
  EXPECT_THAT(big.payload["triggers"], ElementsAre("estimated_cost"));
  EXPECT_GE(big.payload["estimatedCostUsd"].get<double>(), 30.0);
  EXPECT_THAT(big.payload["message"].get<std::string>(), HasSubstr("本轮预计费用约 $"));
  EXPECT_THAT(big.payload["message"].get<std::string>(), HasSubstr("，超过单轮确认阈值 $30.00。请确认后再发送。"));

  auto hi = estimate_turn_budget({.model = kOpus, .provider = "claude", .message = "hi"});
  EXPECT_FALSE(hi.requires_confirmation);
  EXPECT_THAT(hi.payload["triggers"], IsEmpty());
  EXPECT_EQ(hi.payload["inputTokens"], 1);
  // The reply does not exist yet, so a fixed 4,096 output tokens are assumed. At 25 dollars per
  // million that is about 0.10, far more than the single input token costs.
  EXPECT_EQ(hi.payload["outputTokens"], 4096);
  EXPECT_EQ(hi.payload["pricingKnown"], true);
  std::vector<std::string> keys;
  // The payload keeps insertion order, so this pins the order of its keys as well as their names.
  for (auto it = hi.payload.begin(); it != hi.payload.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("thresholdUsd", "estimatedCostUsd", "model", "provider", "resumeMode", "resumeRisk",
                                "pricingKnown", "triggers", "inputTokens", "outputTokens", "imageCount",
                                "costBreakdown", "message"));

  auto unknown = estimate_turn_budget({.model = kUnknown, .message = "hi"});
  // A turn that cannot be priced has to be confirmed however short it is; here the message has two
  // characters.
  EXPECT_TRUE(unknown.requires_confirmation);
  EXPECT_THAT(unknown.payload["triggers"], ElementsAre("unknown_pricing"));
  EXPECT_EQ(unknown.payload["pricingKnown"], false);
  EXPECT_EQ(unknown.payload["costBreakdown"]["pricing_known"], false);
  EXPECT_EQ(unknown.payload["message"], "本轮费用不可精确估算，已按高风险拦截。请确认后再发送。");
  auto nameless = estimate_turn_budget({.message = "hi"});
  EXPECT_EQ(nameless.payload["model"], "unknown");
  EXPECT_EQ(nameless.payload["provider"], "unknown");
  EXPECT_THAT(nameless.payload["triggers"], ElementsAre("unknown_pricing"));

  // The cost is close to nothing with this model, so the confirmation comes from the resume flag
  // alone.
  auto risky = estimate_turn_budget({.model = kCheap, .message = "hi", .resume_mode = "native_resume", .resume_risk = true});
  EXPECT_TRUE(risky.requires_confirmation);
  EXPECT_THAT(risky.payload["triggers"], ElementsAre("resume_risk"));
  EXPECT_EQ(risky.payload["resumeMode"], "native_resume");
  EXPECT_THAT(risky.payload["message"].get<std::string>(), HasSubstr("完整上下文恢复可能带上大量隐藏历史"));

  auto empty = estimate_turn_budget({.model = kOpus});
  EXPECT_EQ(empty.payload["inputTokens"], 0);
  // With no text at all the assumed reply is dropped too, so an empty turn costs nothing.
  EXPECT_EQ(empty.payload["outputTokens"], 0);
  EXPECT_FALSE(empty.requires_confirmation);

  // System prompt and message text (blocks) joined by a blank line; images priced as input.
  auto blocks = estimate_turn_budget({.model = kOpus,
                                      .system_prompt = "sys",
                                      .message = ojson::parse(R"([{"type": "text", "text": "a"}, {"type": "image"}])"),
                                      .image_count = 2});
  EXPECT_EQ(blocks.payload["inputTokens"], 5);  // "sys\n\na\n[image]": 14 characters
  // The blocks hold one image but the caller passes 2. The reported count is the caller's figure,
  // not a count of the blocks.
  EXPECT_EQ(blocks.payload["imageCount"], 2);
  EXPECT_EQ(blocks.payload["costBreakdown"]["image_count"], 2);
  EXPECT_GT(blocks.payload["costBreakdown"]["image_token_estimate"].get<int64_t>(), 0);
}

TEST_F(BudgetGuardTest, NativeResumeRiskFromTheWindowsHistory) {
  auto costly = window_with_stats(R"({"costUsd": 46.2132})");
  auto risk = assess_native_resume_budget_risk(costly, kOpus, 30.0, true);
  EXPECT_TRUE(risk.requires_confirmation);
  EXPECT_TRUE(risk.high_risk);
  EXPECT_THAT(risk.triggers, ElementsAre("previous_turn_cost"));
  // The estimate is the recorded cost of the previous turn, kept in full; only the message rounds
  // it, to $46.21.
  EXPECT_DOUBLE_EQ(risk.estimated_cost_usd, 46.2132);
  EXPECT_EQ(risk.severity, "high");
  EXPECT_THAT(risk.message, HasSubstr("上一轮实际费用已达到 $46.21。"));
  EXPECT_THAT(risk.message, HasSubstr("“摘要 + 最近上下文”"));

  // The same costly history with the last argument false: the assessment is skipped as a whole, so
  // even the token estimate stays 0.
  auto none = assess_native_resume_budget_risk(costly, kOpus, 30.0, false);
  EXPECT_FALSE(none.requires_confirmation);
  EXPECT_THAT(none.triggers, IsEmpty());
  EXPECT_EQ(none.estimated_tokens, 0);
  EXPECT_EQ(none.severity, "none");

  struct Tier {
    const char* stats;
    const char* severity;
    bool confirm;
    const char* message_part;
  };
  // Both key spellings are read, and cached tokens are added to the input: 1,000,000 + 200,000 =
  // 1,200,000, which costs 0.012 and is shown as $0.01. A numeric string counts as a number, while
  // a cost of "NaN" causes no trigger. The medium tier only informs; high and critical need
  // confirmation.
  const Tier tiers[] = {
      {R"({"inputTokens": 220000})", "medium", false, "旧 CLI session 可能带上约 220,000 tokens 的隐藏上下文。本轮先继续发送"},
      {R"({"input_tokens": 1000000, "cacheReadTokens": 200000})", "high", true,
       "完整上下文恢复预计会带上约 1,200,000 tokens 的历史上下文，费用风险约 $0.01。"},
      {R"({"inputTokens": "5000000"})", "critical", true, "上一轮完整上下文已达到约 5,000,000 tokens。"},
      {R"({"inputTokens": 199999, "costUsd": "NaN"})", "none", false, ""},
  };
  for (const auto& t : tiers) {
    SCOPED_TRACE(t.stats);
    auto r = assess_native_resume_budget_risk(window_with_stats(t.stats), kCheap, 30.0, true);
    EXPECT_EQ(r.severity, t.severity);
    EXPECT_EQ(r.requires_confirmation, t.confirm);
    EXPECT_EQ(r.high_risk, t.confirm);
    if (*t.message_part) {
      EXPECT_THAT(r.triggers, ElementsAre("previous_context_tokens"));
      EXPECT_THAT(r.message, HasSubstr(t.message_part));
    } else {
      EXPECT_THAT(r.triggers, IsEmpty());
      EXPECT_GT(r.estimated_tokens, 0) << "the history tokens";
    }
  }

  // The same tokens at a real price also cross the cost threshold.
  auto expensive = assess_native_resume_budget_risk(window_with_stats(R"({"inputTokens": 7000000})"), kOpus, 30.0, true);
  // 7,000,000 tokens at 5 dollars per million cost 35, over the threshold of 30. Both triggers are
  // reported, cost before tokens, and the token count makes the severity critical.
  EXPECT_THAT(expensive.triggers, ElementsAre("previous_context_input_cost", "previous_context_tokens"));
  EXPECT_DOUBLE_EQ(expensive.estimated_cost_usd, 35.0);
  EXPECT_EQ(expensive.estimated_tokens, 7000000);
  EXPECT_EQ(expensive.severity, "critical");
}

TEST_F(BudgetGuardTest, SavedHistoryIsReadUpToItsBudget) {
  // The first message alone exceeds the character budget, so reading stops there and the tool call
  // in the second entry adds nothing to the estimate.
  ojson history = ojson::array({ojson{{"role", "user"}, {"content", std::string(30000000, 'h')}},
                                ojson{{"type", "note"},
                                      {"content", "x"},
                                      {"toolCalls", ojson::parse(R"([{"name": "Bash", "input": "ls", "result": "ok"}])")}}});
  auto r = assess_native_resume_budget_risk(history, kOpus, 30.0, true);
  EXPECT_THAT(r.triggers, ElementsAre("saved_history_estimate"));
  // 24,000,001 characters divided by three and rounded up give 8,000,001, so the one separator
  // costs a whole extra token.
  EXPECT_EQ(r.estimated_tokens, SAVED_HISTORY_CHAR_BUDGET / 3 + 1) << "24000000 characters and one separator";
  EXPECT_TRUE(r.requires_confirmation);
  EXPECT_THAT(r.message, HasSubstr("完整上下文恢复预计会带上约 8,000,001 tokens"));
}

TEST_F(BudgetGuardTest, CheckpointResumeRisk) {
  // A null checkpoint is valid input and means no risk.
  EXPECT_THAT(assess_checkpoint_resume_budget_risk(nullptr, kOpus).triggers, IsEmpty());
  // Unknown pricing alone would demand confirmation, as the first case below shows. Without a
  // native session id there is nothing to resume, so it is ignored.
  auto no_session = assess_checkpoint_resume_budget_risk(ojson::parse(R"({"pricing_known": false})"), kOpus);
  EXPECT_FALSE(no_session.requires_confirmation);
  EXPECT_THAT(no_session.triggers, IsEmpty());

  struct Case {
    const char* checkpoint;
    std::vector<std::string> triggers;
    const char* severity;
    const char* message_part;
  };
  // Values inside stats come before those at the top level: 300,000 wins over 9,000,000. A cost of
  // 0 in stats does not count as recorded, so last_cost_usd supplies the 35. A count that is not a
  // number, such as "x", adds nothing. Without a label the message uses a default name.
  const Case cases[] = {
      {R"({"native_session_id": "s1", "pricing_known": false, "label": "前 8 轮"})", {"checkpoint_unknown_pricing"},
       "high", "检查点“前 8 轮”的历史费用无法精确估算。"},
      {R"({"native_session_id": "s1", "stats": {"pricingKnown": false}})", {"checkpoint_unknown_pricing"}, "high",
       "检查点“旧完整上下文”的历史费用无法精确估算。"},
      {R"({"native_session_id": "s1", "stats": {"costUsd": 0}, "last_cost_usd": 35})", {"checkpoint_previous_turn_cost"},
       "high", "检查点“旧完整上下文”上一轮实际费用已达到 $35.00。"},
      {R"({"native_session_id": "s1", "input_tokens": 1500000, "stats": {"cacheReadTokens": "x"}})",
       {"checkpoint_context_tokens"}, "high", "预计会带上约 1,500,000 tokens 的隐藏上下文"},
      {R"({"native_session_id": "s1", "stats": {"input_tokens": 300000}, "input_tokens": 9000000})",
       {"checkpoint_context_tokens"}, "medium", "预计会带上约 300,000 tokens"},
      {R"({"native_session_id": "s1", "stats": {"costUsd": 1.5, "inputTokens": 1000}})", {}, "none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checkpoint);
    auto r = assess_checkpoint_resume_budget_risk(ojson::parse(c.checkpoint), kCheap);
    EXPECT_EQ(r.triggers, c.triggers);
    EXPECT_EQ(r.severity, c.severity);
    // This shortcut holds only for this table, where no row reaches critical. A new critical row
    // would need its own expected flag.
    EXPECT_EQ(r.requires_confirmation, std::string(c.severity) == "high");
    EXPECT_THAT(r.message, HasSubstr(c.message_part));
  }
}

}  // namespace
}  // namespace quorvanel
