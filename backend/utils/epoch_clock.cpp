#include "backend/utils/epoch_clock.h"

#include "backend/utils/time_format.h"

namespace quorvanel {

double EpochClock::now() const {
  Source source;
  {
    std::lock_guard lock(mutex_);
    source = source_;
  }
  // Called outside the lock: a source may take its time or read the clock again.
  return source ? source() : epoch_seconds();
}

void EpochClock::set(Source source) {
  std::lock_guard lock(mutex_);
  source_ = std::move(source);
}

}  // namespace quorvanel
