#include "backend/utils/hash.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

TEST(Sha256, TextAndFileDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  qvtest::TempDir tmp;
  std::string big(200000, 'q');  // more than one read block
  qvtest::write_file(tmp / "big", big);
  EXPECT_EQ(sha256_file_hex(tmp / "big"), sha256_hex(big));
  EXPECT_THROW(sha256_file_hex(tmp / "missing"), std::system_error);
}

}  // namespace
}  // namespace quorvanel
