/*
 * Exercises atomic_write_json on real files: the exact text and permission bits after a write, and
 * the state of the folder after a write that fails. Counting folder entries shows whether a
 * temporary file stayed behind.
 */
#include "backend/utils/atomic_json.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

using qvtest::entries_in;

TEST(AtomicWriteJson, WritesTheStoredLayoutOwnerOnlyIntoNewFolders) {
  qvtest::TempDir tmp;
  auto p = tmp / "a" / "b" / "records.json";
  nlohmann::ordered_json v;
  v["zeta"] = "中文";
  // Inserted after "zeta", so sorted keys would fail the text comparison.
  v["alpha"] = nlohmann::ordered_json::array({1, 2.5});
  atomic_write_json(p, v);
  EXPECT_EQ(qvtest::read_file(p), "{\n  \"zeta\": \"中文\",\n  \"alpha\": [\n    1,\n    2.5\n  ]\n}");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Replacing a file that others could read still leaves it owner-only.
  ::chmod(p.c_str(), 0644);
  atomic_write_json(p, nlohmann::json::array(), 4);
  EXPECT_EQ(qvtest::read_file(p), "[]");
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  atomic_write_json(p, nlohmann::json{{"k", 1}}, 4);
  EXPECT_EQ(qvtest::read_file(p), "{\n    \"k\": 1\n}");
  EXPECT_EQ(entries_in(p.parent_path()), 1u);
}

TEST(AtomicWriteJson, FailedWriteLeavesOldFileAndNoTemporary) {
  qvtest::TempDir tmp;
  auto p = tmp / "records.json";
  qvtest::write_file(p, "{\"old\": true}");
  // A file-size limit makes the write fail half-way, even for root.
  struct rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // By default SIGXFSZ kills the process; ignored, the oversized write fails with EFBIG instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit drops, so it can be raised again without privileges. The 13-byte old file
  // fits in 64 bytes, the new text of over 10000 does not.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  nlohmann::json big = {{"data", std::string(10000, 'x')}};
  // The outcome is only recorded here, so the limit and handler are restored before the
  // expectations run.
  bool threw = false;
  try {
    atomic_write_json(p, big);
  } catch (const std::system_error&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(threw);
  EXPECT_EQ(qvtest::read_file(p), "{\"old\": true}");
  EXPECT_EQ(entries_in(tmp.path()), 1u);
}

}  // namespace
}  // namespace quorvanel
