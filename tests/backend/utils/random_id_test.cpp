// Identifiers from the secure source: sizes, the UUID's version and variant, no repeats.
#include "backend/utils/random_id.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvanel {
namespace {

TEST(RandomIdTest, SizesFormsAndNoRepeats) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(1 << 20).size(), size_t{1} << 20);  // more than one read of the source
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string hex = random_hex(16);
    ASSERT_EQ(hex.size(), 32u);
    ASSERT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    std::string id = uuid4();
    ASSERT_EQ(id.size(), 36u);
    for (size_t dash : {8u, 13u, 18u, 23u}) ASSERT_EQ(id[dash], '-') << id;
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    ASSERT_TRUE(seen.insert(hex).second);
    ASSERT_TRUE(seen.insert(id).second);
  }
  // Every bit value turns up in a large sample: no stuck bits.
  std::string sample = random_bytes(4096);
  unsigned all_or = 0, all_and = 0xff;
  for (unsigned char c : sample) {
    all_or |= c;
    all_and &= c;
  }
  EXPECT_EQ(all_or, 0xffu);
  EXPECT_EQ(all_and, 0u);
}

}  // namespace
}  // namespace quorvanel
