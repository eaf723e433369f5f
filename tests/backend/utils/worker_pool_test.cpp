// The worker pool: the bounded queue, dropping queued jobs, and a stop bounded in time.
#include "backend/utils/worker_pool.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace quorvanel {
namespace {

using namespace std::chrono_literals;

// Holds every thread of a pool in a job until released.
class Blocker {
 public:
  void occupy(WorkerPool& pool) {
    for (size_t i = 0; i < pool.size(); ++i) ASSERT_TRUE(pool.post([this] { gate_.wait(); }));
    for (int i = 0; i < 500 && pool.running() < pool.size(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(pool.running(), pool.size());
  }
  void release() { open_.set_value(); }

 private:
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
};

TEST(WorkerPoolTest, QueueIsBoundedAndQueuedJobsCanBeDropped) {
  WorkerPool pool(2, 3);
  Blocker blocker;
  blocker.occupy(pool);
  std::atomic<int> ran{0}, dropped{0};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.post([&] { ++ran; }, [&] { ++dropped; }));
  EXPECT_FALSE(pool.post([&] { ++ran; }, [&] { ++dropped; }));  // refused: neither runs
  EXPECT_EQ(pool.queued(), 3u);
  EXPECT_THROW(pool.submit([] { return 1; }).get(), WorkerPoolBusy);

  EXPECT_EQ(pool.drop_queued(), 3u);
  EXPECT_EQ(dropped, 3);
  // The pool goes on taking work.
  auto later = pool.submit([] { return 7; });
  blocker.release();
  EXPECT_EQ(later.get(), 7);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(dropped, 3);
}

TEST(WorkerPoolTest, StopWaitsForRunningJobsWithinItsLimit) {
  WorkerPool pool(2, 8);
  Blocker blocker;
  blocker.occupy(pool);
  std::atomic<int> dropped{0};
  ASSERT_TRUE(pool.post([] {}, [&] { ++dropped; }));

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.stop(200ms));  // the blocked jobs are still running
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(dropped, 1);
  EXPECT_FALSE(pool.post([] {}));  // stopped: refuses work

  blocker.release();
  EXPECT_TRUE(pool.stop(5s));
  EXPECT_EQ(pool.size(), 0u);
}

}  // namespace
}  // namespace quorvanel
