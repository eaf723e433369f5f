// The shared record-file lock: a lock another holder keeps is waited for up to the time-out; a
// lock file the file system can never make, or a link, fails at once.
#include "backend/utils/file_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "backend/utils/project_folders.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileLockTest, ALockFileThatCannotBeMadeFailsAtOnce) {
  qvtest::TempDir dir;
  qvtest::write_file(dir / "a-file", "x");
  fs::create_symlink(dir / "missing" / "deeper", dir / "dangling");
  fs::create_directories(dir / "closed");
  struct Case {
    const char* what;
    fs::path lock;
  };
  std::vector<Case> cases = {
      {"a name too long (ENAMETOOLONG)", dir / (std::string(300, 'p') + ".md.lock")},
      {"a folder that is a file (ENOTDIR)", dir / "a-file" / "x.lock"},
      {"a folder behind a dangling link (ENOENT)", dir / "dangling" / "x.lock"},
  };
  if (::geteuid() != 0) {
    ::chmod((dir / "closed").c_str(), 0500);
    cases.push_back({"a folder without write permission (EACCES)", dir / "closed" / "x.lock"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(ScopedFileLock(c.lock, 5s), LockUnavailableError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    int open_error = 0;
    EXPECT_FALSE(FileLock::acquire(c.lock, 5s, &open_error));
    EXPECT_NE(open_error, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
  ::chmod((dir / "closed").c_str(), 0700);
}

// A lock file that is a link (a project's files may be anyone's) is never opened: what it
// points at is neither made nor locked, and the refusal is the stores' 409 kind with a text
// that says so (never the system's "Too many levels of symbolic links").
TEST(FileLockTest, ALockFileThatIsALinkIsNeverFollowed) {
  qvtest::TempDir dir, outside;
  fs::create_symlink(outside / "made.txt", dir / "dangling.lock");
  qvtest::write_file(outside / "kept.txt", "x");
  fs::create_symlink(outside / "kept.txt", dir / "existing.lock");
  for (const char* name : {"dangling.lock", "existing.lock"}) {
    SCOPED_TRACE(name);
    const auto started = std::chrono::steady_clock::now();
    try {
      ScopedFileLock lock(dir / name, 5s);
      ADD_FAILURE() << "locked through the link";
    } catch (const ProjectFolderOutsideError& e) {
      EXPECT_NE(std::string(e.what()).find("是链接"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  EXPECT_FALSE(fs::exists(outside / "made.txt"));
  EXPECT_EQ(qvtest::read_file(outside / "kept.txt"), "x");
}

TEST(FileLockTest, ALockAnotherHolderKeepsIsWaitedForUntilTheTimeOut) {
  qvtest::TempDir dir;
  const fs::path lock = dir / "records.json.lock";
  auto holder = FileLock::try_acquire(lock);
  ASSERT_TRUE(holder);
  const auto started = std::chrono::steady_clock::now();
  int open_error = -1;
  EXPECT_FALSE(FileLock::acquire(lock, 200ms, &open_error));
  EXPECT_EQ(open_error, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  holder->release();
  EXPECT_TRUE(FileLock::acquire(lock, 200ms));
}

}  // namespace
}  // namespace quorvanel
