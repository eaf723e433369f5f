#include "backend/utils/epoch_clock.h"

#include <gtest/gtest.h>

#include "backend/utils/time_format.h"

namespace quorvanel {
namespace {

TEST(EpochClock, SystemTimeUntilASourceIsSetAndAfterItIsCleared) {
  EpochClock clock;
  EXPECT_NEAR(clock.now(), epoch_seconds(), 5.0);
  double t = 1000.5;
  clock.set([&] { return t; });
  EXPECT_EQ(clock.now(), 1000.5);
  t += 3600;
  EXPECT_EQ(clock.now(), 4600.5);
  clock.set(nullptr);
  EXPECT_NEAR(clock.now(), epoch_seconds(), 5.0);
}

}  // namespace
}  // namespace quorvanel
