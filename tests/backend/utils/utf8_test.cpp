#include "backend/utils/utf8.h"

#include <gtest/gtest.h>

namespace quorvanel {
namespace {

TEST(Utf8Suffix, CutsLikeThePrefixFromTheEnd) {
  struct Case {
    std::string text;
    size_t length;
    std::string prefix2, suffix2;
  };
  const Case cases[] = {
      {"", 0, "", ""},
      {"abc", 3, "ab", "bc"},
      {"中文字", 3, "中文", "文字"},
      {"a😀b", 3, "a😀", "😀b"},
      // Every byte that is not a continuation byte counts one; a sequence is never split.
      {"\xff" "中", 2, "\xff" "中", "\xff" "中"},
      {"中\xe4\xb8x", 3, "中\xe4\xb8", "\xe4\xb8x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8_length(c.text), c.length);
    EXPECT_EQ(utf8_prefix(c.text, 2), c.prefix2);
    EXPECT_EQ(utf8_suffix(c.text, 2), c.suffix2);
    EXPECT_EQ(utf8_prefix(c.text, 100), c.text);
    EXPECT_EQ(utf8_suffix(c.text, 100), c.text);
    EXPECT_EQ(utf8_prefix(c.text, 0), "");
    EXPECT_EQ(utf8_suffix(c.text, 0), "");
  }
}

}  // namespace
}  // namespace quorvanel
