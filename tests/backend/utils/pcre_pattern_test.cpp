// The pattern counter: match counts, and limit hits told apart from "no match".
#include "backend/utils/pcre_pattern.h"

#include <gtest/gtest.h>

namespace quorvanel {
namespace {

TEST(PatternCounterTest, CountsAndLimits) {
  for (bool jit : {false, true}) {
    Pattern eval(R"(\beval\s*\()", 0, jit);
    PatternCounter counter(eval);
    EXPECT_EQ(counter.count("eval(1); x.eval (2); 中eval(3)"), 2u) << jit;
    EXPECT_EQ(counter.count(""), 0u);
    EXPECT_EQ(counter.contains("no match here"), false);

    // Catastrophic backtracking: a limit hit is nullopt, never a count of 0.
    Pattern nested("(a+)+$", 0, jit);
    PatternCounter limited(nested, {.match_limit = 10000, .depth_limit = 1000});
    EXPECT_EQ(limited.count(std::string(40, 'a') + "b"), std::nullopt) << jit;
    EXPECT_EQ(limited.contains(std::string(40, 'a') + "b"), std::nullopt) << jit;
    EXPECT_EQ(limited.count("b aa"), 1u) << jit;
  }
}

}  // namespace
}  // namespace quorvanel
