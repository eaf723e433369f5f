#include "backend/utils/fs_util.h"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

size_t count_entries(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(ReadTextFile, WholeFileOrTheReasonItCannotBeRead) {
  qvtest::TempDir tmp;
  const std::string big(200000, 'x');  // more than one read
  qvtest::write_file(tmp / "big", big + "\n\xff");
  EXPECT_EQ(read_text_file(tmp / "big"), big + "\n\xff");
  const struct {
    std::filesystem::path path;
    int error;
  } cases[] = {{tmp / "missing", ENOENT}, {tmp.path(), EISDIR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    int error = 0;
    EXPECT_EQ(read_text_file(c.path, &error), std::nullopt);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(read_text_file(c.path), std::nullopt);
  }
}

TEST(WriteFileAtomic, CreatesWithExactModeAndReplaces) {
  qvtest::TempDir tmp;
  auto p = tmp / "sub" / "secret.json";
  write_file_atomic(p, "one", {.mode = 0600});
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  write_file_atomic(p, "two", {.mode = 0600});
  EXPECT_EQ(*read_text_file(p), "two");
  EXPECT_EQ(count_entries(p.parent_path()), 1u);
}

TEST(WriteFileAtomic, KeepsExistingMode) {
  qvtest::TempDir tmp;
  auto p = tmp / ".env";
  qvtest::write_file(p, "A=1\n");
  ::chmod(p.c_str(), 0640);
  write_file_atomic(p, "A=2\n", {.keep_existing_mode = true});
  struct stat st{};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(WriteFileAtomic, FailureLeavesOldFileAndNoTemporary) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  qvtest::TempDir tmp;
  auto p = tmp / "data.json";
  qvtest::write_file(p, "old");
  ::chmod(tmp.path().c_str(), 0500);
  EXPECT_THROW(write_file_atomic(p, "new"), std::system_error);
  ::chmod(tmp.path().c_str(), 0700);
  EXPECT_EQ(*read_text_file(p), "old");
  EXPECT_EQ(count_entries(tmp.path()), 1u);
}

TEST(WriteFileAtomic, RenameFailureRemovesTemporary) {
  qvtest::TempDir tmp;
  auto target = tmp / "is_a_dir";
  std::filesystem::create_directories(target / "child");
  EXPECT_THROW(write_file_atomic(target, "x"), std::system_error);
  EXPECT_EQ(count_entries(tmp.path()), 1u);
}

TEST(CopyFileAtomic, CopiesWithTheGivenModeAndLeavesNoTemporary) {
  qvtest::TempDir tmp;
  std::string data(150000, 'x');
  data += "end";
  qvtest::write_file(tmp / "src" / "big.bin", data);
  auto to = tmp / "dst" / "sub" / "big.bin";
  copy_file_atomic(tmp / "src" / "big.bin", to, {.mode = 0750});
  EXPECT_EQ(*read_text_file(to), data);
  struct stat st{};
  ::stat(to.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(count_entries(to.parent_path()), 1u);

  // A missing source and a target that is a folder fail and leave no temporary file.
  EXPECT_THROW(copy_file_atomic(tmp / "src" / "missing", to), std::system_error);
  std::filesystem::create_directories(tmp / "dst" / "folder" / "child");
  EXPECT_THROW(copy_file_atomic(tmp / "src" / "big.bin", tmp / "dst" / "folder"), std::system_error);
  EXPECT_EQ(count_entries(tmp / "dst"), 2u);
  EXPECT_EQ(*read_text_file(to), data);
}

}  // namespace
}  // namespace quorvanel
