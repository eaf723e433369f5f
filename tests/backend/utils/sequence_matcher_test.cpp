// The similarity ratio against the values Python's difflib.SequenceMatcher(None, a, b).ratio()
// gives for the same texts.
#include <gtest/gtest.h>

#include "backend/utils/sequence_matcher.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

TEST(SequenceRatio, MatchesDifflibOnShortTexts) {
  const struct {
    std::string a, b;
    double ratio;
  } cases[] = {
      {"abcd", "bcde", 0.75},
      {"", "", 1.0},
      {"a", "", 0.0},
      {"s1", "s2", 0.5},
      {"实现登录页面", "登录页面实现", 0.6666666666666666},  // code points, not bytes
      {"step one", "step two", 0.75},
      {"Implement login", "implement the login page", 0.717948717948718},
      {"登录页面的表单校验", "实现登录页面表单校验逻辑", 0.7619047619047619},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_DOUBLE_EQ(sequence_ratio(c.a, c.b), c.ratio);
  }
}

// From 200 elements of the second text on, elements occurring more than len / 100 + 1 times
// seed no block; a block still grows over them at its ends.
TEST(SequenceRatio, PopularElementsOfALongSecondTextSeedNothing) {
  EXPECT_DOUBLE_EQ(sequence_ratio("qeeexyz", "q" + std::string(250, 'e') + "xyz"), 0.05363984674329502);

  std::u32string b, a;
  for (int i = 0; i < 260; ++i) b.push_back(static_cast<char32_t>(0x4E00 + (i * i * 7 + i) % 89));
  for (int i = 30; i < 180; ++i) a.push_back(i % 5 ? b[static_cast<size_t>(i)] : U'x');
  EXPECT_DOUBLE_EQ(sequence_ratio(a, std::u32string_view(b).substr(0, 150)), 0.64);
  EXPECT_DOUBLE_EQ(sequence_ratio(a, b), 0.01951219512195122);
  // Nothing seeds a block, but the empty block at the start grows over equal elements.
  EXPECT_DOUBLE_EQ(sequence_ratio(std::string(300, 'a'), std::string(300, 'a')), 1.0);
  EXPECT_DOUBLE_EQ(sequence_ratio("x" + std::string(299, 'a'), std::string(300, 'a')), 0.0);
}

}  // namespace
}  // namespace quorvanel
