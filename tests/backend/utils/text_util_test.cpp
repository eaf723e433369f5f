#include "backend/utils/text_util.h"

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

TEST(TextUtil, CollapseWhitespaceJoinsUnicodeSpaceRunsWithOneBlank) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a \t\n b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80\xE3\x80\x80y\xE2\x80\xA8", "x y"},  // no-break, ideographic, line separator
      {"保存\n\n 按钮", "保存 按钮"},
      {"a\xFF \xFF" "b", "a\xFF \xFF" "b"},  // a stray byte is text, not space
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_whitespace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvanel
