#include "backend/utils/hash.h"

#include <gtest/gtest.h>

namespace quorvanel {
namespace {

using namespace std::string_literals;

TEST(Hash, HexEncodingIsTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(hex_encode("\x00\x01\x7f\x80\xab\xff"s), "00017f80abff");
}

TEST(Hash, Sha256OfKnownTextsInOneCallAndPieceByPiece) {
  const struct {
    std::string data;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a') + "\0z"s, ""},  // no reference: the two ways must agree
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 8));
    const std::string one_call = sha256_hex(c.data);
    EXPECT_EQ(one_call.size(), 64u);
    if (*c.hex) {
      EXPECT_EQ(one_call, c.hex);
    }
    Sha256 digest;
    for (size_t i = 0; i < c.data.size(); i += 7) digest.update(std::string_view(c.data).substr(i, 7));
    EXPECT_EQ(digest.finish_hex(), one_call);
    digest.update("more");  // ignored once finished
    EXPECT_EQ(digest.finish_hex(), one_call);
  }
}

}  // namespace
}  // namespace quorvanel
