// The independent evaluator against a loopback Messages server: retries on a recorded clock,
// replies it cannot read, the key's way to its own vendor only, thresholds and fix actions.
#include "backend/orchestration/verification/evaluator.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/local_http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/project_fixture.h"
#include "tests/support/provider_fixture.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A Messages API answer whose one text block is `text`.
std::string messages_answer(const std::string& text) {
  // The three opening braces after "content" make it an array that holds one object. With one pair
  // fewer, the type and text pairs would form a plain object instead of a list of blocks.
  return ordered_json({{"id", "msg_1"},
                       {"model", kEvaluatorModel},
                       {"content", {{{"type", "text"}, {"text", text}}}},
                       {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}})
      .dump();
}

// Takes the verdict by value, so the table in RepliesAndVerdicts can use the shared `low` both as
// it stands and with another score.
std::string with_score(ordered_json verdict, double score) {
  verdict["score"] = score;
  return verdict.dump();
}

// Puts prose on both sides of the JSON block, so each test that uses it also shows that the
// verdict is found inside surrounding text.
std::string fenced(const ordered_json& verdict) { return "评估如下：\n```json\n" + verdict.dump() + "\n```\n以上。"; }

// Base feature for these tests. A test that needs another priority copies it and changes the copy.
const ordered_json kP0 = {{"id", "F1"}, {"description", "登录页"}, {"category", "frontend"}, {"priority", "P0"},
                          {"steps", {"做表单"}}};

// Tests fill in `script` alone, and the other members take their defaults. The script needs at
// least one reply, since size() - 1 wraps around on an empty vector. The handler captures `this`
// and reads `script` and `served`, so both are declared before `server`: they exist before it
// starts and are destroyed after it.
struct FakeVendor {
  std::vector<qvtest::Reply> script;  // answered in order; the last one repeats
  std::atomic<size_t> served{0};
  qvtest::LocalHttpServer server{[this](const qvtest::SeenRequest&) {
    // The post-increment gives each request its own index. With two replies, request 0 gets
    // script[0], and requests 1, 2 and later ones get script[1].
    const size_t n = served++;
    return script[std::min(n, script.size() - 1)];
  }};
};

// Stands in for the evaluator's sleep: a delay is noted and the call returns at once, so a
// schedule that adds up to 62 seconds costs no test time. The function from fn() holds a pointer
// to this object, which must therefore outlive the evaluator that uses it.
struct Waits {
  std::vector<milliseconds> seen;
  std::function<void(milliseconds)> fn() {
    return [this](milliseconds d) { seen.push_back(d); };
  }
};

// Sets the key and base URL directly in the options, in contrast to
// TheKeyGoesOnlyToAMessagesVendor, which leaves both out and sets a provider instead.
EvaluatorOptions keyed(const FakeVendor& vendor, Waits& waits) {
  EvaluatorOptions o;
  o.api_key = "sk-secret-123";
  o.base_url = vendor.server.url("");
  o.wait = waits.fn();
  return o;
}

TEST(IndependentEvaluatorTest, PrioritiesOutsideP0AreSkippedWithoutARequest) {
  // The vendor would answer 90 while a skipped feature scores 100, so the score alone tells which
  // path a call took.
  FakeVendor vendor{{qvtest::Reply{.body = messages_answer(fenced({{"passed", true}, {"score", 90}}))}}};
  Waits waits;
  IndependentEvaluator evaluator(keyed(vendor, waits));
  qvtest::ProjectFixture p;
  // The last value is a null JSON and stands for a feature with no priority key at all: the loop
  // erases the key instead of storing null.
  for (const ordered_json& priority : {ordered_json("P1"), ordered_json("P2"), ordered_json(2), ordered_json()}) {
    ordered_json f = kP0;
    if (priority.is_null()) f.erase("priority");
    else f["priority"] = priority;
    auto r = evaluator.evaluate_feature(p.dir(), f);
    EXPECT_TRUE(r.passed) << priority;
    EXPECT_EQ(r.score, 100.0) << priority;
    EXPECT_EQ(r.details["skipped"], "非 P0/P1 feature，跳过评估");
  }
  EXPECT_EQ(vendor.server.request_count(), 0u);
  // Integers count from 1 here: 1 is evaluated like "P0", while the integer 2 in the loop above
  // was skipped like "P2".
  ordered_json one = kP0;
  one["priority"] = 1;
  EXPECT_EQ(evaluator.evaluate_feature(p.dir(), one).score, 90.0) << "the integer 1 counts as P0";
  EXPECT_EQ(vendor.server.request_count(), 1u);
}

TEST(IndependentEvaluatorTest, SendsOneMessagesRequestWithTheKeyInAHeaderOnly) {
  ordered_json verdict = {{"passed", true}, {"score", 85.0}, {"issues", {"a"}}, {"suggestions", {"b"}},
                          {"issue_codes", {"NO_README"}}, {"details", {{"code_quality", 25}}}};
  FakeVendor vendor{{qvtest::Reply{.body = messages_answer(fenced(verdict))}}};
  Waits waits;
  qvtest::ProjectFixture p;
  p.write("README.md", "# x");
  auto r = IndependentEvaluator(keyed(vendor, waits)).evaluate_feature(p.dir(), kP0, "proj-1");
  EXPECT_TRUE(r.passed);
  EXPECT_EQ(r.score, 85.0);
  EXPECT_EQ(r.issue_codes, std::vector<std::string>{"NO_README"});
  // A code_quality of 25 earns a fix action in the FixActions test, where the total is 50. Here
  // the total of 85 is high enough that the sub-scores ask for nothing.
  EXPECT_TRUE(r.fix_actions.empty());
  ASSERT_EQ(vendor.server.request_count(), 1u);
  const auto seen = vendor.server.requests()[0];
  EXPECT_EQ(seen.target, "/v1/messages");
  EXPECT_EQ(seen.header("x-api-key"), "sk-secret-123");
  const auto body = ordered_json::parse(seen.body);
  EXPECT_EQ(body["model"], kEvaluatorModel);
  EXPECT_EQ(body["max_tokens"], 2000);
  EXPECT_FALSE(body.contains("system"));
  const std::string prompt = body["messages"][0]["content"];
  EXPECT_NE(prompt.find("**ID**: F1\n"), std::string::npos);
  // True because README.md was written above. The project holds no source files, which gives the
  // count of 0 and the empty list checked next.
  EXPECT_NE(prompt.find("**README 更新**: True"), std::string::npos);
  EXPECT_NE(prompt.find("**修改的文件** (0 个):\n[]"), std::string::npos) << prompt;
  EXPECT_EQ(r.to_dict()["fix_actions"], ordered_json::array());

  // On the event loop only the _async form is allowed, and it leaves the loop free.
  IndependentEvaluator evaluator(keyed(vendor, waits));
  EvaluationResult on_loop;
  // The lambda is a coroutine that reaches its locals through captures by reference, so `flow` and
  // those locals must live until the task ends. block_on runs it to the end while they are all in
  // scope.
  auto flow = [&]() -> http::Task<void> {
    EXPECT_THROW(evaluator.evaluate_feature(p.dir(), kP0), std::logic_error);
    on_loop = co_await evaluator.evaluate_feature_async(p.dir(), kP0);
  };
  http::block_on(flow());
  EXPECT_EQ(on_loop.score, 85.0);
  // One request came from the blocking call at the top and one from the async form. The call that
  // threw added none, so it is refused before anything is sent.
  EXPECT_EQ(vendor.server.request_count(), 2u);
}

TEST(IndependentEvaluatorTest, RetriesOnTheScheduleThenGivesUpUnevaluated) {
  // The error text echoes the key on purpose. The checks further down then show that it is removed
  // from both the log lines and the result.
  FakeVendor vendor{{qvtest::Reply{.status = 429, .body = R"({"error": {"message": "slow down sk-secret-123"}})"}}};
  Waits waits;
  qvtest::LogCapture log("independent_evaluator");
  // The temporary fixture lives until the end of the full expression, so its folder still exists
  // while the evaluation runs.
  auto r = IndependentEvaluator(keyed(vendor, waits)).evaluate_feature(qvtest::ProjectFixture().dir(), kP0);
  EXPECT_EQ(vendor.server.request_count(), 6u);
  // The first try and five retries make six requests with five waits between them, each double the
  // one before. No wait follows the last failure.
  EXPECT_EQ(waits.seen, (std::vector<milliseconds>{seconds(2), seconds(4), seconds(8), seconds(16), seconds(32)}));
  EXPECT_TRUE(r.passed);
  // A score of -1 marks a feature that was not evaluated. `passed` stays true beside it, so an
  // outage of the vendor does not fail the feature.
  EXPECT_EQ(r.score, -1.0);
  EXPECT_EQ(r.suggestions, std::vector<std::string>{"AI 评估暂不可用，已自动跳过"});
  EXPECT_EQ(r.details["skipped"], true);
  EXPECT_TRUE(r.fix_actions.empty());
  const auto warnings = log.at(spdlog::level::warn);
  // Must be an ASSERT, because the lines below index the list up to warnings[5]. Warnings 0 to 4
  // carry the counters (1/5) to (5/5), and the sixth reports that the retries are used up.
  ASSERT_EQ(warnings.size(), 6u);
  for (int n = 1; n <= 5; ++n)
    EXPECT_NE(warnings[n - 1].find("(" + std::to_string(n) + "/5)"), std::string::npos) << warnings[n - 1];
  EXPECT_TRUE(warnings[5].starts_with("Feature 评估 API 调用失败（重试耗尽）: "));
  for (const auto& line : warnings) EXPECT_EQ(line.find("sk-secret-123"), std::string::npos) << line;
  EXPECT_EQ(r.to_dict().dump().find("sk-secret-123"), std::string::npos);

  // A server error, then an answer.
  FakeVendor flaky{{qvtest::Reply{.status = 500, .body = "{}"},
                    qvtest::Reply{.body = messages_answer(R"({"passed": true, "score": 75})")}}};
  // A fresh recorder, so the five waits of the first part do not mix with the single one expected
  // here.
  Waits flaky_waits;
  auto ok = IndependentEvaluator(keyed(flaky, flaky_waits)).evaluate_feature(qvtest::ProjectFixture().dir(), kP0);
  EXPECT_EQ(ok.score, 75.0);
  EXPECT_EQ(flaky_waits.seen, std::vector<milliseconds>{seconds(2)});

  // A 200 that is no Messages answer is not retried.
  FakeVendor odd{{qvtest::Reply{.body = "not json"}}};
  Waits odd_waits;
  auto bad = IndependentEvaluator(keyed(odd, odd_waits)).evaluate_feature(qvtest::ProjectFixture().dir(), kP0);
  EXPECT_EQ(bad.score, -1.0);
  EXPECT_EQ(odd.server.request_count(), 1u);
  EXPECT_TRUE(odd_waits.seen.empty());
}

TEST(IndependentEvaluatorTest, RepliesAndVerdicts) {
  // All three sub-scores are low enough to earn a fix action each, so whether actions appear
  // depends on the total: 50 gives three of them, 70 gives none.
  const ordered_json low = {{"passed", true},
                            {"score", 50},
                            {"details", {{"test_coverage", 20}, {"documentation", 15}, {"code_quality", 25}}}};
  struct Case {
    const char* label;
    std::string reply;
    bool passed;
    double score;
    std::vector<std::string> skills;
  };
  // With a usable score, `passed` needs both a verdict that is the boolean true and a total that
  // reaches the threshold, so 85 with false and 50 with true both fail. A reply that cannot be
  // read, or one with a field of the wrong type, is dropped as a whole and yields true with -1. A
  // score of -1 from the model is treated the same way, even beside a false verdict. Oversized
  // numbers are cut to 100.
  const Case cases[] = {
      {"fenced with prose", fenced({{"passed", true}, {"score", 88}}), true, 88, {}},
      {"bare object", R"({"passed": true, "score": 90})", true, 90, {}},
      {"unclosed fence", "```json\n{\"passed\": true, \"score\": 91}", true, 91, {}},
      {"plain fence", "```\n{\"passed\": true, \"score\": 92}\n```", true, 92, {}},
      {"plain prose", "这个功能很好。", true, -1, {}},
      {"array", "[1, 2]", true, -1, {}},
      {"verdict false at 85", R"({"passed": false, "score": 85})", false, 85, {}},
      {"verdict true below the threshold", low.dump(), false, 50, {"test-generator", "refactor-documenter", "simplify"}},
      {"70 needs nothing", with_score(low, 70), true, 70, {}},
      {"score as text", R"({"passed": true, "score": "85"})", true, -1, {}},
      {"score -1 is not evaluated", R"({"passed": false, "score": -1})", true, -1, {}},
      {"huge score clamped", R"({"passed": true, "score": 1e300})", true, 100, {}},
      {"sub-score not a number", R"({"passed": true, "score": 10, "details": {"test_coverage": "low"}})", true, -1, {}},
      {"details not an object", R"({"passed": true, "score": 10, "details": []})", true, -1, {}},
      {"verdict not boolean", R"({"passed": "yes", "score": 95})", false, 95, {}},
  };
  for (const auto& c : cases) {
    // A new server for each row, since the script repeats its last reply and would not move on to
    // the next case.
    FakeVendor vendor{{qvtest::Reply{.body = messages_answer(c.reply)}}};
    Waits waits;
    auto r = IndependentEvaluator(keyed(vendor, waits)).evaluate_feature(qvtest::ProjectFixture().dir(), kP0);
    EXPECT_EQ(r.passed, c.passed) << c.label;
    EXPECT_EQ(r.score, c.score) << c.label;
    std::vector<std::string> skills;
    for (const auto& fix : r.fix_actions) skills.push_back(fix.skill);
    EXPECT_EQ(skills, c.skills) << c.label;
  }
  // Calls the parser directly, without a server. Of the 800 characters, the first 500 are kept in
  // `details`, which bounds how much of an unreadable reply is carried along.
  auto prose = IndependentEvaluator::_parse_evaluation_response(std::string(800, 'x'));
  EXPECT_EQ(prose.suggestions, std::vector<std::string>{"AI 评估结果解析失败，已自动跳过"});
  EXPECT_EQ(prose.details["raw_response"], std::string(500, 'x'));
  EXPECT_TRUE(prose.fix_actions.empty());
}

TEST(IndependentEvaluatorTest, FixActions) {
  EvaluationResult feature;
  feature.score = 50;
  // Mixes whole and fractional numbers to pin their form in the reason texts: 20 is printed as
  // "20/30" and 25.5 as "25.5/30".
  feature.details = {{"test_coverage", 20}, {"documentation", 15}, {"code_quality", 25.5}};
  auto fixes = IndependentEvaluator::_generate_fix_actions(feature, kP0);
  ASSERT_EQ(fixes.size(), 3u);
  EXPECT_EQ(fixes[0].reason, "测试覆盖率不足 (20/30 分)，需要补充测试用例");
  // ordered_json compares objects with their key order, so these checks also fix the order in
  // which the parameters are inserted.
  EXPECT_EQ(fixes[0].params, ordered_json({{"feature_id", "F1"}, {"feature_description", "登录页"}, {"category", "frontend"}}));
  EXPECT_EQ(fixes[1].params, ordered_json({{"feature_id", "F1"}, {"task", "add_documentation"}}));
  EXPECT_EQ(fixes[2].reason, "代码质量不足 (25.5/30 分)，需要重构优化");
  EXPECT_EQ(fixes[2].priority, 3);
  // The same score and sub-scores give nothing once the feature is P1: a total equal to the
  // threshold has reached it, and actions are made below it only.
  ordered_json p1 = kP0;
  p1["priority"] = "P1";
  EXPECT_TRUE(IndependentEvaluator::_generate_fix_actions(feature, p1).empty()) << "P1's threshold is 50";

  EvaluationResult milestone;
  milestone.score = 60;
  // The skills come back in the order testing, integration, documentation, not in the order of the
  // keys given here.
  milestone.details = {{"testing", 10}, {"documentation", 5}, {"integration", 20}};
  auto m = IndependentEvaluator::_generate_fix_actions_for_milestone(milestone, {{"name", "M1"}});
  std::vector<std::string> skills;
  for (const auto& fix : m) skills.push_back(fix.skill);
  EXPECT_EQ(skills, (std::vector<std::string>{"test-engineer", "fullstack-integrator", "refactor-documenter"}));
  EXPECT_EQ(m[0].params, ordered_json({{"milestone", "M1"}, {"task", "add_integration_tests"}}));
  // As a number, -1 lies below any threshold, and the low sub-scores are still set. The empty
  // result shows that an unevaluated milestone is left out before scores are compared.
  milestone.score = -1;
  EXPECT_TRUE(IndependentEvaluator::_generate_fix_actions_for_milestone(milestone, {}).empty());
}

TEST(IndependentEvaluatorTest, TheKeyGoesOnlyToAMessagesVendor) {
  FakeVendor vendor{{qvtest::Reply{.body = messages_answer(R"({"passed": true, "score": 80})")}}};
  Waits waits;
  EvaluatorOptions options;
  options.wait = waits.fn();
  // One evaluator serves all four stages while the provider changes between them, so the key and
  // address have to be looked up at each evaluation, not kept from construction.
  IndependentEvaluator evaluator(options);
  qvtest::ProjectFixture p;

  auto none = evaluator.evaluate_feature(p.dir(), kP0);
  EXPECT_EQ(none.details["reason"], kEvaluatorNoKey);
  EXPECT_TRUE(waits.seen.empty());

  // The URL leads to the running fake vendor, so a request sent by mistake would be counted there
  // instead of failing unseen.
  qvtest::use_provider("openai", vendor.server.url("/v1"), "sk-openai");
  auto other = evaluator.evaluate_feature(p.dir(), kP0);
  EXPECT_EQ(other.score, -1.0);
  EXPECT_NE(other.details["reason"].get<std::string>().find("不支持 Anthropic Messages API"), std::string::npos);
  EXPECT_EQ(vendor.server.request_count(), 0u);

  // A base URL with a path of its own keeps it: /anthropic becomes /anthropic/v1/messages.
  qvtest::use_provider("custom", vendor.server.url("/anthropic"), "sk-gateway");
  EXPECT_EQ(evaluator.evaluate_feature(p.dir(), kP0).score, 80.0);
  ASSERT_EQ(vendor.server.request_count(), 1u);
  EXPECT_EQ(vendor.server.requests()[0].target, "/anthropic/v1/messages");
  EXPECT_EQ(vendor.server.requests()[0].header("x-api-key"), "sk-gateway");

  // A credential marked as an auth token travels as a Bearer header, where the gateway key above
  // went into x-api-key. The milestone call shows that this form of evaluation finds its
  // credentials in the same way.
  qvtest::use_provider("claude", vendor.server.url(""), "tok-claude", "claude-opus", /*as_auth_token=*/true);
  auto milestone = evaluator.evaluate_milestone(p.dir(), {{"name", "M1"}}, ordered_json::array(), ordered_json::array(), "");
  EXPECT_EQ(milestone.score, 80.0);
  const auto seen = vendor.server.requests().back();
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok-claude");
  EXPECT_EQ(ordered_json::parse(seen.body)["model"], kEvaluatorModel) << "the instance's model is not used";
  const std::string prompt = ordered_json::parse(seen.body)["messages"][0]["content"];
  EXPECT_NE(prompt.find("**名称**: M1\n"), std::string::npos);
  EXPECT_NE(prompt.find("- **Docker Compose 存在**: False"), std::string::npos);
}

TEST(IndependentEvaluatorTest, FeatureContextFindsSourcesAndTests) {
  qvtest::ProjectFixture p;
  p.write("frontend/src/App.tsx", "x");
  p.write("frontend/src/style.css", "x");
  p.write("backend/app/main.py", "x");
  p.write("backend/tests/test_main.py", "x");
  p.write("web/a.spec.ts", "x");
  IndependentEvaluator evaluator;
  auto context = evaluator._gather_feature_context(p.dir());
  EXPECT_EQ(context["changed_files"].size(), 3u) << context.dump();  // App.tsx, main.py, test_main.py
  // Test files are found outside the source roots too: web/a.spec.ts is listed here, though it is
  // missing from the three changed files.
  EXPECT_EQ(context["test_files"], ordered_json::array({(p.dir() / "backend/tests/test_main.py").string(),
                                                        (p.dir() / "web/a.spec.ts").string()}));
  EXPECT_EQ(context["has_readme"], false);
  // The roots named in the meta file replace the default ones, so App.tsx drops out and the spec
  // file under web comes in.
  p.json(".kelvory/project-meta.json", {{"structure", {{"frontend_root", "web"}, {"backend_root", "../.."}}}});
  context = evaluator._gather_feature_context(p.dir());
  EXPECT_EQ(context["changed_files"], ordered_json::array({(p.dir() / "web/a.spec.ts").string()}))
      << "a root outside the project is not walked";
  // A meta file that cannot be parsed raises an error. Falling back to the default roots would
  // hide the damage and describe the wrong files.
  p.write(".kelvory/project-meta.json", "{");
  EXPECT_THROW(evaluator._gather_feature_context(p.dir()), std::runtime_error);
}

}  // namespace
}  // namespace quorvanel
