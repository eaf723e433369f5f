// The loop's lock and signal: flows wait without blocking the loop and are woken in order.
#include "backend/http/loop_sync.h"

#include <vector>

#include <gtest/gtest.h>

namespace quorvanel::http {
namespace {

using namespace std::chrono_literals;

TEST(LoopMutex, WaitersTakeTheLockInTheOrderTheyAskedAcrossAwaits) {
  LoopMutex mutex;
  std::vector<int> order;
  auto worker = [&](int id) -> Task<void> {
    auto held = co_await mutex.lock();
    order.push_back(id);
    co_await sleep_for(5ms);  // held across a suspension
    order.push_back(-id);
  };
  auto all = [&]() -> Task<void> {
    spawn(worker(1));
    spawn(worker(2));
    spawn(worker(3));
    co_await sleep_for(100ms);
    EXPECT_FALSE(mutex.locked());
    auto again = mutex.try_lock();
    EXPECT_TRUE(again.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());
  };
  block_on(all());
  EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2, 3, -3}));
}

TEST(LoopSignal, ANoticeBeforeTheWaitIsKeptAndUsedOnce) {
  LoopSignal signal;
  int woken = 0;
  auto waiter = [&]() -> Task<void> {
    co_await signal.wait();
    ++woken;
    co_await signal.wait();
    ++woken;
  };
  auto run = [&]() -> Task<void> {
    signal.notify();  // before anyone waits: the first wait returns at once
    spawn(waiter());
    co_await sleep_for(10ms);
    EXPECT_EQ(woken, 1);
    signal.notify();
    co_await sleep_for(10ms);
    EXPECT_EQ(woken, 2);
  };
  block_on(run());
}

}  // namespace
}  // namespace quorvanel::http
