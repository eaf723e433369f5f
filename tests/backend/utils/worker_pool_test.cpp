// The worker pool: the bounded queue, dropping queued jobs, and a stop bounded in time.
#include "backend/utils/worker_pool.h"

#include <atomic>
#include <filesystem>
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

size_t threads_of_this_process() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Threads start as the work needs them, up to the pool's size, and an idle one takes the next
// job rather than a new one starting.
TEST(WorkerPoolTest, ThreadsStartAsTheWorkNeedsThem) {
  const size_t before = threads_of_this_process();
  WorkerPool pool(4);
  EXPECT_EQ(pool.size(), 4u);
  EXPECT_EQ(threads_of_this_process(), before) << "no thread before any work";
  for (int i = 0; i < 20; ++i) {  // one job at a time
    pool.submit([] { return 1; }).get();
    for (int j = 0; j < 500 && pool.running() > 0; ++j) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(threads_of_this_process(), before + 1);

  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.post([gate, &ran] { gate.wait(); ++ran; }));
  for (int i = 0; i < 500 && pool.running() < 4; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(pool.running(), 4u);
  EXPECT_EQ(pool.queued(), 2u);
  EXPECT_EQ(threads_of_this_process(), before + 4) << "never more than the pool's size";
  open.set_value();
  for (int i = 0; i < 500 && ran < 6; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(ran.load(), 6);
  EXPECT_TRUE(pool.stop(5s));
  // A joined thread leaves the process's list a moment after it ended.
  for (int i = 0; i < 500 && threads_of_this_process() > before; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(threads_of_this_process(), before);
}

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
