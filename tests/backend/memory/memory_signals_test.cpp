// Explicit memory signals: which messages are instructions, their type, label and risk, and
// the bounds of the search.
#include "backend/memory/memory_signals.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/memory/memory_entry.h"
#include "backend/utils/pcre_pattern.h"

namespace quorvanel::memory_signals {
namespace {

// Checks signal detection as a chain: a message is tested for an instruction, its content is rated
// for risk, its type is turned into a label, and the result is formatted as a memory entry. The
// table pairs near-identical messages whose outcome differs, such as the same sentence with and
// without a question mark. The later tests cover text spread over two lines and the limits that
// keep a search from running too long.
TEST(MemorySignals, DetectionTypesAndRisk) {
  struct Case {
    const char* message;
    const char* type;  // "" for no signal
    const char* risk;
    const char* label;
  };
  for (const Case& c : {
           Case{"以后都用 pnpm 安装依赖", "tool_choice", "low", "工程约定"},
           Case{"以后都用 react", "tool_choice", "high", "工程约定"},
           Case{"以后都用 pnpm 安装依赖？", "", "", ""},
           Case{"以后都用 pnpm 安装依赖?", "", "", ""},
           Case{"> 以后都用 pnpm", "", "", ""},
           Case{"# 以后都用 pnpm", "", "", ""},
           Case{"如果可以的话以后都用 pnpm", "", "", ""},
           Case{"不对，以后先写测试再写代码", "correction", "low", "工程约定"},
           Case{"Please never use tabs here", "prohibition", "low", "禁止事项"},
           Case{"记住x", "", "", ""},
           Case{"记住这个习惯很好", "preference", "low", "用户偏好"},
           Case{"这个项目统一两空格缩进", "convention", "low", "工程约定"},
           Case{"以后都统一 format 代码", "convention", "high", "工程约定"},
           Case{"今天天气不错", "", "", ""},
           Case{"   ", "", "", ""},
       }) {
    auto signal = detect_memory_signal(c.message);
    // An empty type marks a row that must not be detected; its other columns aren't used.
    if (std::string(c.type).empty()) {
      EXPECT_FALSE(signal) << c.message;
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(signal) << c.message;
    EXPECT_EQ(signal->signal_type, c.type) << c.message;
    EXPECT_EQ(classify_risk(signal->content), c.risk) << c.message;
    EXPECT_EQ(signal_type_label(signal->signal_type), c.label) << c.message;
  }
  auto correction = detect_memory_signal("不对，以后先写测试");
  EXPECT_EQ(memory_entry::parse_entry_metadata(format_signal_entry(*correction))["confidence"], "0.85");
  EXPECT_EQ(classify_risk("the product page"), "high") << "prod inside product";
  EXPECT_EQ(classify_risk("a report"), "low") << "port only as a whole word";
  EXPECT_EQ(classify_risk("open port 80"), "high");
}

TEST(MemorySignals, TwoLineMessagesAndExplanations) {
  const std::string first(60, 'x');
  // The instruction stands on the second line, yet the signal keeps both lines. The title comes
  // from the first one, cut to 50 characters plus dots, while the body holds all 60.
  auto signal = detect_memory_signal(first + "\n以后都用 docker 跑测试");
  ASSERT_TRUE(signal);
  EXPECT_EQ(classify_risk(signal->content), "high");
  const std::string entry = format_signal_entry(*signal, "user-explicit", "2026-05-11", false, "high");
  EXPECT_EQ(memory_entry::entry_title(entry), "[工程约定] " + std::string(50, 'x') + "...");
  EXPECT_EQ(memory_entry::entry_body(entry), first + "\n以后都用 docker 跑测试");
  EXPECT_EQ(memory_entry::parse_entry_metadata(entry)["risk"], "high");

  EXPECT_EQ(get_risk_explanation("用 redis")["matched_keyword"], "redis");
  EXPECT_EQ(get_risk_explanation("写好注释")["reason"], "代码风格/测试/命名等低影响约定，自动生效");
  EXPECT_TRUE(get_risk_explanation("随便")["matched_keyword"].is_null());
  EXPECT_TRUE(should_auto_apply("缩进两格"));
}

TEST(MemorySignals, SearchIsBounded) {
  // A pattern that backtracks without end gives up at its match limit and counts as no match.
  const Pattern runaway("(a+)+$", 0, 10000);
  // Forty letters can be split among the nested groups in 2^39 ways, and the final b makes each of
  // them fail.
  EXPECT_FALSE(runaway.search(std::string(40, 'a') + "b"));
  EXPECT_TRUE(runaway.search("aaa"));
  // Only the first characters of a line are searched.
  EXPECT_FALSE(detect_memory_signal(std::string(kMaxSignalLineChars, 'x') + "以后都用 pnpm"));
  // The phrase has 9 characters, so starting 10 before the bound it ends one short of it and is
  // still found.
  EXPECT_TRUE(detect_memory_signal(std::string(kMaxSignalLineChars - 10, 'x') + "以后都用 pnpm"));
  // The risk search has the same bound: a keyword beyond it doesn't raise the risk.
  EXPECT_EQ(classify_risk(std::string(kMaxSignalLineChars, 'x') + " docker"), "low");
}

}  // namespace
}  // namespace quorvanel::memory_signals
