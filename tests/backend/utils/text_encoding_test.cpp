// Base64 and the code-point helpers of utf8.h.
#include <gtest/gtest.h>

#include "backend/utils/base64.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

TEST(Base64, EncodesAndDecodesStandardAlphabetWithPadding) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},   {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
  EXPECT_EQ(base64_decode("Zm9v\nYmFy\r\n"), "foobar");  // line breaks are skipped
  EXPECT_EQ(base64_decode("Zm8"), "fo");                 // padding may be left out
  for (const char* bad : {"Zm9v!", "Z", "Zg==Zg==", "Zm-_", "Zg="}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(base64_decode(bad), std::nullopt);
  }
}

TEST(Utf8CodePoints, CountsAndCutsWithoutSplittingACharacter) {
  const std::string text = "a中文😀b";  // 1 + 3 + 3 + 4 + 1 bytes, 5 code points
  EXPECT_EQ(utf8_length(text), 5u);
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_prefix(text, 0), "");
  EXPECT_EQ(utf8_prefix(text, 2), "a中");
  EXPECT_EQ(utf8_prefix(text, 4), "a中文😀");
  EXPECT_EQ(utf8_prefix(text, 5), text);
  EXPECT_EQ(utf8_prefix(text, 99), text);
  EXPECT_EQ(utf8_suffix(text, 0), "");
  EXPECT_EQ(utf8_suffix(text, 2), "😀b");
  EXPECT_EQ(utf8_suffix(text, 99), text);
}

TEST(Utf8CodePoints, DecodesEncodesAndLowersBeyondAscii) {
  const std::string text = "a中😀";
  EXPECT_EQ(utf8_decode(text), (std::u32string{U'a', U'中', U'😀'}));
  EXPECT_EQ(utf8_encode(utf8_decode(text)), text);
  EXPECT_EQ(utf8_decode("a\xff" "b"), (std::u32string{U'a', 0xFFFD, U'b'})) << "a bad byte is one U+FFFD";
  EXPECT_EQ(utf8_encode(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lower("Step ÉTÉ ΩMEGA 登录"), "step été ωmega 登录");
}

}  // namespace
}  // namespace quorvanel
