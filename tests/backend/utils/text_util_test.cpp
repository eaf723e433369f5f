#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

#include <gtest/gtest.h>

namespace quorvanel {
namespace {

TEST(TextUtil, TrimDropsAsciiWhitespaceOnlyAtTheEnds) {
  EXPECT_EQ(trim(" \t\r\n\f\va b\v\f\n\r\t "), "a b");
  EXPECT_EQ(trim(" \t\n"), "");
  EXPECT_EQ(trim("\xE3\x80\x80x\xE3\x80\x80"), "\xE3\x80\x80x\xE3\x80\x80");  // ideographic space kept
}

TEST(TextUtil, CaseChangesAsciiLettersOnly) {
  EXPECT_EQ(to_lower("GPT-4o 模型 ÄB"), "gpt-4o 模型 Äb");
  EXPECT_EQ(to_upper("usd-cny 汇率 äb"), "USD-CNY 汇率 äB");
  EXPECT_TRUE(iequals("Content-Type", "content-TYPE"));
  EXPECT_TRUE(iequals("", ""));
  EXPECT_FALSE(iequals("Content-Type", "Content-Typ"));
  EXPECT_FALSE(iequals("Ä", "ä"));  // bytes beyond ASCII compare as they are
}

TEST(Utf8, PrefixCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"ab", 5, "ab"},
      {"", 2, ""},
      {"文件路径", 2, "文件"},
      {"a😀b", 2, "a😀"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max), c.expected) << c.text;
}

}  // namespace
}  // namespace quorvanel
