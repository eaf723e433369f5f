// backend/utils/epoch_clock.h: "now" in epoch seconds, from a source that tests can replace.
//
// Any thread may call now() and set() at the same time.
#pragma once

#include <functional>
#include <mutex>

namespace quorvanel {

class EpochClock {
 public:
  // Epoch seconds with fraction.
  using Source = std::function<double()>;

  // The source's time, or the system clock's while no source is set.
  double now() const;
  // Replaces the source (tests move time); an empty one restores the system clock.
  void set(Source source);

 private:
  mutable std::mutex mutex_;
  Source source_;
};

}  // namespace quorvanel
