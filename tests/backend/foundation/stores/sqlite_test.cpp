// The SQLite wrapper: connections of several threads opening one new file at once.
#include "backend/foundation/stores/sqlite.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

// Each round: threads open a file that does not exist yet at the same moment.
// Every open must succeed and leave the file in write-ahead-log mode.
TEST(SqliteConnection, ThreadsOpeningANewFileAtOnceAllSucceed) {
  constexpr int kRounds = 100, kThreads = 2;
  qvtest::TempDir tmp;
  std::vector<std::string> failures;
  for (int round = 0; round < kRounds; ++round) {
    const auto path = tmp / ("db" + std::to_string(round)) / "db.sqlite";
    std::latch start(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        try {
          (void)sqlite::Connection::open(path);
        } catch (const std::exception& e) {
          errors[t] = e.what();
        }
      });
    for (auto& th : threads) th.join();
    for (const auto& e : errors)
      if (!e.empty()) failures.push_back("round " + std::to_string(round) + ": " + e);

    auto conn = sqlite::Connection::open(path, {.wal = false});  // looks, changes nothing
    auto mode = conn.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.get_text(0), "wal");
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed opens, first: "
                                << (failures.empty() ? std::string() : failures.front());
}

}  // namespace
}  // namespace quorvanel
