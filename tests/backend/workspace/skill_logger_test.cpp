/*
 * Checks that each skill logging call writes one log line with the expected level and text, and
 * hands one JSON event to the callback. A table pairs each call with both results, and a loop runs
 * every case against a fresh log capture and event list. A second test covers calls without a
 * callback and callbacks that throw.
 */
#include "backend/workspace/skill_logger.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;

// The line and the event treat ids differently: 0 and null both lose the "[Task #...]" prefix, but
// the event keeps 0 as 0 and null as null. A missing or empty feature name becomes "未命名" in the
// event.
TEST(SkillLogger, LinesAndEvents) {
  struct Case {
    const char* label;
    // Wrapping each call in a lambda lets functions with different parameters share one table; the
    // loop supplies the callback.
    std::function<void(const SkillEventCallback&)> call;
    spdlog::level::level_enum level;
    std::string line;
    // Ordered JSON objects compare equal only with their keys in the same order, so these literals
    // fix the key order as well.
    ojson event;
  };
  const std::vector<Case> cases = {
      {"not found with an id and no name", [](auto& cb) { log_skill_not_found(7, std::nullopt, cb); },
       spdlog::level::warn, "⚠️  [Task #7] 未匹配到 Skill，使用默认逻辑",
       ojson{{"type", "skill_selected"},
             {"data", {{"skill_name", "default"}, {"feature_id", 7}, {"feature_name", "未命名"}}}}},
      {"not found without an id", [](auto& cb) { log_skill_not_found(nullptr, std::string(""), cb); },
       spdlog::level::warn, "⚠️  未匹配到 Skill，使用默认逻辑",
       ojson{{"type", "skill_selected"},
             {"data", {{"skill_name", "default"}, {"feature_id", nullptr}, {"feature_name", "未命名"}}}}},
      {"selected with id 0", [](auto& cb) { log_skill_selected("tdd", 0, std::string("登录"), cb); },
       spdlog::level::info, "✨ 使用 Skill: tdd",
       ojson{{"type", "skill_selected"}, {"data", {{"skill_name", "tdd"}, {"feature_id", 0}, {"feature_name", "登录"}}}}},
      {"selected with a text id", [](auto& cb) { log_skill_selected("tdd", "F-2", std::nullopt, cb); },
       spdlog::level::info, "✨ [Task #F-2] 使用 Skill: tdd",
       ojson{{"type", "skill_selected"}, {"data", {{"skill_name", "tdd"}, {"feature_id", "F-2"}, {"feature_name", "未命名"}}}}},
      {"start", [](auto& cb) { log_skill_start("tdd", 3, std::string("n"), cb); }, spdlog::level::info,
       "▶️  [Skill] tdd 开始执行",
       ojson{{"type", "skill_start"}, {"data", {{"skill_name", "tdd"}, {"feature_id", 3}, {"feature_name", "n"}}}}},
      {"end failed", [](auto& cb) { log_skill_end("tdd", false, 3, std::string("boom"), cb); }, spdlog::level::err,
       "❌ [Skill] tdd 执行失败: boom",
       ojson{{"type", "skill_end"},
             {"data", {{"skill_name", "tdd"}, {"feature_id", 3}, {"success", false}, {"error", "boom"}}}}},
      {"end ok", [](auto& cb) { log_skill_end("tdd", true, nullptr, std::nullopt, cb); }, spdlog::level::info,
       "✅ [Skill] tdd 执行完成",
       ojson{{"type", "skill_end"},
             {"data", {{"skill_name", "tdd"}, {"feature_id", nullptr}, {"success", true}, {"error", nullptr}}}}},
  };
  for (const auto& c : cases) {
    qvtest::LogCapture log("skill_logger");
    std::vector<ojson> events;
    c.call([&](const ojson& e) { events.push_back(e); });
    // ASSERT stops the test here, since indexing an empty list below would be undefined.
    ASSERT_EQ(log.lines().size(), 1u) << c.label;
    EXPECT_EQ(log.lines()[0].level, c.level) << c.label;
    EXPECT_EQ(log.lines()[0].text, c.line) << c.label;
    ASSERT_EQ(events.size(), 1u) << c.label;
    EXPECT_EQ(events[0], c.event) << c.label;
  }
}

TEST(SkillLogger, WithoutCallbackOnlyLogsAndCallbackErrorsPropagate) {
  qvtest::LogCapture log("skill_logger");
  log_skill_start("tdd");
  EXPECT_EQ(log.lines().size(), 1u);
  // The callback's exception reaches the caller of the logging function, so it is not swallowed on
  // the way.
  EXPECT_THROW(log_skill_start("tdd", nullptr, std::nullopt, [](const ojson&) { throw std::runtime_error("x"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace quorvanel
