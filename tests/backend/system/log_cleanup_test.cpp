// The log clean-up: rotation at the size limit with three copies, a round at an injected time
// (trace day folders past seven days go, others and non-date folders stay; the host and
// front-end logs rotate, app.log is left to its own rotation) and the loop's rounds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "backend/foundation/requests/trace_service.h"
#include "backend/http/task.h"
#include "backend/system/log_cleanup_scheduler.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A sparse file of `size` bytes (no blocks written).
void sized_file(const fs::path& path, uintmax_t size) {
  fs::create_directories(path.parent_path());
  qvtest::write_file(path, "");
  fs::resize_file(path, size);
}

TEST(LogCleanupTest, RotationAtTheLimitKeepsThreeCopies) {
  qvtest::TempDir dir;
  const fs::path log = dir / "desktop-host.log";
  sized_file(log, kRotateMaxBytes);
  EXPECT_FALSE(rotate_log_file(log)) << "exactly at the limit stays";
  EXPECT_EQ(fs::file_size(log), kRotateMaxBytes);

  sized_file(log, kRotateMaxBytes + 1);
  EXPECT_TRUE(rotate_log_file(log));
  EXPECT_EQ(fs::file_size(log), 0u);
  EXPECT_EQ(fs::file_size(dir / "desktop-host.1.log"), kRotateMaxBytes + 1);

  qvtest::write_file(dir / "desktop-host.1.log", "one");
  qvtest::write_file(dir / "desktop-host.2.log", "two");
  qvtest::write_file(dir / "desktop-host.3.log", "three");
  sized_file(log, kRotateMaxBytes + 5);
  EXPECT_TRUE(rotate_log_file(log));
  EXPECT_EQ(fs::file_size(dir / "desktop-host.1.log"), kRotateMaxBytes + 5);
  EXPECT_EQ(qvtest::read_file(dir / "desktop-host.2.log"), "one");
  EXPECT_EQ(qvtest::read_file(dir / "desktop-host.3.log"), "two") << "the old copy 3 is gone";
  EXPECT_FALSE(fs::exists(dir / "desktop-host.4.log"));
  EXPECT_EQ(fs::file_size(log), 0u);

  EXPECT_FALSE(rotate_log_file(dir / "missing.log"));
  EXPECT_FALSE(fs::exists(dir / "missing.log"));
}

TEST(LogCleanupTest, ARoundAtAnInjectedTimeRemovesOldTraceDaysAndRotatesTheUnmanagedLogs) {
  const fs::path logs = _desktop_log_dir();
  const fs::path traces = trace_root();
  const sys_days today = 2026y / March / 10;
  for (const char* day : {"2026-03-02", "2026-02-01", "2026-03-03", "2026-03-10", "notes", "2026-13-40"})
    qvtest::write_file(traces / day / "t.jsonl", "{}\n");
  sized_file(logs / "desktop-host.log", kRotateMaxBytes + 1);
  sized_file(logs / "frontend.log", kRotateMaxBytes + 1);
  sized_file(logs / "app.log", kRotateMaxBytes * 2);

  run_log_cleanup_round(today + hours(12));
  for (const char* gone : {"2026-03-02", "2026-02-01"}) EXPECT_FALSE(fs::exists(traces / gone)) << gone;
  for (const char* kept : {"2026-03-03", "2026-03-10", "notes", "2026-13-40"}) EXPECT_TRUE(fs::exists(traces / kept)) << kept;
  EXPECT_EQ(fs::file_size(logs / "desktop-host.log"), 0u);
  EXPECT_TRUE(fs::exists(logs / "desktop-host.1.log"));
  EXPECT_EQ(fs::file_size(logs / "frontend.log"), 0u);
  EXPECT_TRUE(fs::exists(logs / "frontend.1.log"));
  EXPECT_EQ(fs::file_size(logs / "app.log"), kRotateMaxBytes * 2) << "app.log rotates by itself";
  EXPECT_FALSE(fs::exists(logs / "app.1.log"));
}

TEST(LogCleanupTest, TheLoopRunsARoundAtOnceAndThenEveryInterval) {
  const fs::path traces = trace_root();
  const fs::path logs = _desktop_log_dir();
  sized_file(logs / "desktop-host.log", kRotateMaxBytes + 1);
  int rounds = 0;
  const sys_days day = 2026y / March / 10;
  LogCleanupOptions options{.interval = milliseconds(1), .clock = [&] {
                              // The second round's "now" is a month later: the day kept by the
                              // first round has aged out by then.
                              return ++rounds == 1 ? day + hours(1) : day + days(30);
                            },
                            .max_rounds = 2};
  qvtest::write_file(traces / "2026-03-09" / "t.jsonl", "{}\n");
  auto check_between = [&]() -> http::Task<void> { co_await log_cleanup_loop(options); };
  http::block_on(check_between());
  EXPECT_EQ(rounds, 2);
  EXPECT_FALSE(fs::exists(traces / "2026-03-09"));
  EXPECT_TRUE(fs::exists(logs / "desktop-host.1.log"));
}

}  // namespace
}  // namespace quorvanel
