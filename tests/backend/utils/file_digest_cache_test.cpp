#include "backend/utils/file_digest_cache.h"

#include <sys/stat.h>

#include <ctime>

#include <gtest/gtest.h>

#include "backend/utils/hash.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

// A file written just now has a fresh change time, which no test can move into the past: its
// digest is never kept, so every edit is read.
TEST(FileDigestCache, ChangedAndFreshFilesAreAlwaysReadAgain) {
  qvtest::TempDir dir;
  const fs::path file = dir / "a.txt";
  qvtest::write_file(file, "one");
  FileDigestCache cache;
  int reads = 0;
  auto count = [&] {
    ++reads;
    return sha256_file_hex(file);
  };
  EXPECT_EQ(cache.digest(file, "bytes", count), sha256_hex("one"));
  EXPECT_EQ(cache.digest(file, "bytes", count), sha256_hex("one"));
  EXPECT_EQ(reads, 2);  // written just now: never kept
  EXPECT_EQ(cache.size(), 0u);

  qvtest::write_file(file, "two");
  EXPECT_EQ(cache.sha256_file(file), sha256_hex("two"));
  EXPECT_THROW(cache.sha256_file(dir / "missing"), std::system_error);
}

TEST(FileDigestCache, OldUnchangedFileIsKeptPerVariant) {
  // A file from the tree, untouched for longer than the racy window.
  const fs::path file = qvtest::source_dir() / "resources" / "platform-skills" / "version.txt";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  if (st.st_ctim.tv_sec >= ::time(nullptr) - FileDigestCache::kRacySeconds) GTEST_SKIP() << "tree file changed just now";
  FileDigestCache cache;
  int reads = 0;
  auto compute = [&] {
    ++reads;
    return std::string("digest ") + std::to_string(reads);
  };
  EXPECT_EQ(cache.digest(file, "a", compute), "digest 1");
  EXPECT_EQ(cache.digest(file, "a", compute), "digest 1");
  EXPECT_EQ(cache.digest(file, "b", compute), "digest 2");
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace quorvanel
