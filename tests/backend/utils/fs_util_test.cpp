#include "backend/utils/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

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

// Linked on one filesystem, copied across two (when /dev/shm is another one): the bytes and
// the mode at the target, the source left in place, an old target replaced, no temporary left.
TEST(PlaceFileAtomic, PutsTheBytesInPlaceAndLeavesTheSource) {
  qvtest::TempDir tmp;
  qvtest::TempDir* other = nullptr;
  std::optional<qvtest::EnvGuard> shm_tmp;
  std::optional<qvtest::TempDir> shm;
  struct stat a{}, b{};
  if (::stat(tmp.path().c_str(), &a) == 0 && ::stat("/dev/shm", &b) == 0 && a.st_dev != b.st_dev &&
      ::access("/dev/shm", W_OK) == 0) {
    shm_tmp.emplace("TMPDIR", "/dev/shm");
    shm.emplace();
    other = &*shm;
  }
  std::string data(100000, 'p');
  data += std::string("\0\xff", 2);
  struct Case {
    const char* name;
    std::filesystem::path to;
  };
  std::vector<Case> cases = {{"one filesystem", tmp / "dst" / "placed.bin"}};
  if (other) cases.push_back({"another filesystem", *other / "dst" / "placed.bin"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::write_file(tmp / "src" / "upload", data);
    ::chmod((tmp / "src" / "upload").c_str(), 0600);
    qvtest::write_file(c.to, "old");
    place_file_atomic(tmp / "src" / "upload", c.to);
    EXPECT_EQ(*read_text_file(c.to), data);
    EXPECT_EQ(qvtest::file_mode(c.to), 0644u);
    EXPECT_EQ(count_entries(c.to.parent_path()), 1u);
    EXPECT_EQ(*read_text_file(tmp / "src" / "upload"), data);
    std::filesystem::remove(tmp / "src" / "upload");
    EXPECT_EQ(*read_text_file(c.to), data) << "the target outlives the source";
  }
  qvtest::write_file(tmp / "src" / "upload", data);
  std::filesystem::create_directories(tmp / "dst" / "folder" / "child");
  EXPECT_THROW(place_file_atomic(tmp / "src" / "upload", tmp / "dst" / "folder"), std::system_error);
  EXPECT_EQ(count_entries(tmp / "dst"), 2u) << "no temporary file is left";
}

// A target name of the longest a folder takes (255 bytes, three-byte characters) is written by
// each of the atomic writers: the temporary name beside it stays within the limit.
TEST(AtomicWriters, TakeTargetNamesOfTheLongestAFolderAllows) {
  qvtest::TempDir tmp;
  std::string long_name;
  while (long_name.size() + 3 <= 255) long_name += "文";
  ASSERT_EQ(long_name.size(), 255u);
  qvtest::write_file(tmp / "source", "bytes");
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> write;
  } cases[] = {
      {"write", [](const std::filesystem::path& to) { write_file_atomic(to, "bytes"); }},
      {"copy", [&](const std::filesystem::path& to) { copy_file_atomic(tmp / "source", to); }},
      {"place", [&](const std::filesystem::path& to) { place_file_atomic(tmp / "source", to); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto to = tmp / c.name / long_name;
    std::filesystem::create_directories(to.parent_path());
    ASSERT_NO_THROW(c.write(to));
    EXPECT_EQ(*read_text_file(to), "bytes");
    EXPECT_EQ(count_entries(to.parent_path()), 1u);
  }
  const std::string temp = atomic_temp_path(tmp / long_name).filename().string();
  EXPECT_LE(temp.size(), 255u);
  std::optional<AtomicTempName> parsed = parse_atomic_temp_name(temp);
  ASSERT_TRUE(parsed) << temp;
  EXPECT_EQ(parsed->target, long_name.substr(0, 126)) << "cut on a character boundary";
  EXPECT_EQ(parsed->pid, ::getpid());
}

TEST(ReadFilePrefix, ReadsAtMostTheLimitAndSaysWhetherMoreFollows) {
  qvtest::TempDir tmp;
  qvtest::write_file(tmp / "f", std::string(100000, 'a') + "tail");
  const struct {
    size_t limit;
    size_t size;
    bool truncated;
  } cases[] = {{0, 0, true}, {10, 10, true}, {100003, 100003, true}, {100004, 100004, false}, {1 << 20, 100004, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    bool truncated = !c.truncated;
    auto got = read_file_prefix(tmp / "f", c.limit, &truncated);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.size);
    EXPECT_EQ(truncated, c.truncated);
  }
  int error = 0;
  EXPECT_EQ(read_file_prefix(tmp / "missing", 10, nullptr, &error), std::nullopt);
  EXPECT_EQ(error, ENOENT);
}

std::string numbered(size_t n) { return n == 0 ? "notes.md" : "notes_" + std::to_string(n) + ".md"; }

TEST(WriteNewFile, TakesTheNextFreeNameAndNeverReplaces) {
  qvtest::TempDir tmp;
  qvtest::write_file(tmp / "notes.md", "old");
  std::filesystem::create_symlink(tmp / "nowhere", tmp / "notes_1.md");  // a dangling link is taken too
  auto p = write_new_file(tmp.path(), numbered, "new", 0640);
  EXPECT_EQ(p, tmp / "notes_2.md");
  EXPECT_EQ(qvtest::read_file(tmp / "notes.md"), "old");
  EXPECT_EQ(qvtest::read_file(p), "new");
  EXPECT_EQ(qvtest::file_mode(p), 0640u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "nowhere"));
  EXPECT_EQ(count_entries(tmp.path()), 3u);  // no claim or temporary file left behind

  // Every candidate taken: EEXIST, nothing written.
  EXPECT_THROW(write_new_file(tmp.path(), numbered, "x", 0644, 3), std::system_error);
  EXPECT_EQ(count_entries(tmp.path()), 3u);
  // A folder that does not exist.
  EXPECT_THROW(write_new_file(tmp / "missing", numbered, "x"), std::system_error);
}

TEST(WriteNewFile, ConcurrentWritersOfOneNameKeepEveryFile) {
  qvtest::TempDir tmp;
  constexpr int kWriters = 16;
  std::vector<std::filesystem::path> written(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] { written[i] = write_new_file(tmp.path(), numbered, std::string(50000, char('a' + i))); });
  for (auto& t : threads) t.join();
  std::set<std::string> contents;
  for (const auto& p : written) contents.insert(qvtest::read_file(p));
  EXPECT_EQ(contents.size(), size_t{kWriters});
  EXPECT_EQ(std::set<std::filesystem::path>(written.begin(), written.end()).size(), size_t{kWriters});
  EXPECT_EQ(count_entries(tmp.path()), size_t{kWriters});
}

TEST(CopyToNewFile, KeepsBytesModeAndTimes) {
  qvtest::TempDir tmp;
  qvtest::write_file(tmp / "src" / "notes.md", "plan text");
  ::chmod((tmp / "src" / "notes.md").c_str(), 0604);
  const struct timespec times[2] = {{1600000000, 0}, {1700000000, 500000000}};
  ::utimensat(AT_FDCWD, (tmp / "src" / "notes.md").c_str(), times, 0);
  std::filesystem::create_directories(tmp / "dst");
  qvtest::write_file(tmp / "dst" / "notes.md", "taken");
  auto p = copy_to_new_file(tmp / "dst", numbered, tmp / "src" / "notes.md");
  EXPECT_EQ(p, tmp / "dst" / "notes_1.md");
  EXPECT_EQ(qvtest::read_file(p), "plan text");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
  EXPECT_EQ(qvtest::read_file(tmp / "dst" / "notes.md"), "taken");
  EXPECT_THROW(copy_to_new_file(tmp / "dst", numbered, tmp / "src" / "missing.md"), std::system_error);
  EXPECT_EQ(count_entries(tmp / "dst"), 2u);
}

}  // namespace
}  // namespace quorvanel
