// The image cache in the test's data folder: ids, the suffix and size rules, lookups that
// must stay inside the cache, the image block and the lazy removal of old images.
#include "backend/files/image_cache_service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/utils/base64.h"
#include "backend/utils/time_format.h"
#include "tests/support/fresh_home.h"
#include "tests/support/test_support.h"

namespace quorvanel::image_cache_service {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using namespace std::string_literals;

// The second save repeats the same name, so the id can't be derived from the file name alone.
TEST(ImageCache, SavesUnderARandomIdWithTheLowerCaseSuffix) {
  oj r = save("png-bytes", "Shot.PNG");
  const std::string id = r["cache_id"];
  // 36 is 32 hex digits plus the four characters of ".png".
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id.substr(32), ".png");
  // The first character outside the hex set must be the dot at index 32, which proves that all 32
  // before it are lower-case hex.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_EQ(r["url"], "/api/image-cache/" + id);
  EXPECT_EQ(qvtest::read_file(cache_dir() / id), "png-bytes");
  EXPECT_NE(save("x", "Shot.PNG")["cache_id"], id);
}

TEST(ImageCache, SuffixIsCheckedBeforeSize) {
  // One byte over the limit. With ".bmp" the same data gets the suffix error, with ".png" the size
  // error, which fixes the order of the two checks.
  const std::string big(MAX_FILE_SIZE + 1, 'x');
  EXPECT_EQ(save(big, "huge.bmp"), (oj{{"error", "不支持的图片类型: .bmp"}}));
  EXPECT_EQ(save("x", "noext"), (oj{{"error", "不支持的图片类型: "}}));
  EXPECT_EQ(save(big, "huge.png"), (oj{{"error", "文件大小超过限制 (10MB)"}}));
  // Exactly MAX_FILE_SIZE bytes is still accepted.
  EXPECT_TRUE(save(std::string(MAX_FILE_SIZE, 'x'), "edge.webp").contains("cache_id"));
}

TEST(ImageCache, LookupsStayInsideTheCache) {
  const std::string id = save("svg", "d.svg")["cache_id"];
  fs::create_directories(qvtest::home() / "elsewhere");
  qvtest::write_file(qvtest::home() / "elsewhere/x.png", "secret");
  // The link has an accepted suffix and its target exists, so a refusal can come neither from the
  // name nor from a missing file.
  fs::create_symlink(qvtest::home() / "elsewhere/x.png", cache_dir() / "link.png");
  fs::create_directories(cache_dir() / "folder.png");
  // The s suffix keeps the zero byte: "x\0y.png"s has seven characters, while a plain literal
  // would end after "x".
  const std::vector<std::string> bad_ids = {"..",         "../elsewhere/x.png", "a/b.png",     "a\\b.png",
                                            "x\0y.png"s, ""s,                  "link.png",    "folder.png",
                                            "missing.png", "."};
  for (const std::string& bad : bad_ids) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(get_path(bad));
    EXPECT_FALSE(read_base64(bad));
  }
  ASSERT_TRUE(get_path(id));
  auto block = read_base64(id);
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, (oj{{"type", "image"},
                        {"source", {{"type", "base64"}, {"media_type", "image/svg+xml"}, {"data", base64_encode("svg")}}}}));
}

TEST(ImageCache, OldImagesStayReadableUntilTheNextSave) {
  const std::string old_id = save("old", "old.png")["cache_id"];
  const double eight_days_ago = epoch_seconds() - 8 * 86400;
  // Both the access and the modification time are set back by 8 * 86400 = 691200 seconds.
  const struct timespec times[2] = {{static_cast<time_t>(eight_days_ago), 0}, {static_cast<time_t>(eight_days_ago), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (cache_dir() / old_id).c_str(), times, 0), 0);
  // This lookup must come before the next save, because saving is what removes the old file.
  EXPECT_TRUE(get_path(old_id));
  const std::string fresh = save("new", "new.jpg")["cache_id"];
  EXPECT_FALSE(get_path(old_id));
  EXPECT_FALSE(fs::exists(cache_dir() / old_id));
  EXPECT_TRUE(get_path(fresh));
  EXPECT_EQ((*read_base64(fresh))["source"]["media_type"], "image/jpeg");
}

}  // namespace
}  // namespace quorvanel::image_cache_service
