// backend/runtime/hardware/line_ring.h: the in-memory logs of the board and hardware sessions:
// the newest lines only, at most kLogRingLines of them (callers never ask for more).
//
// Threads: one owner at a time (the sessions touch theirs on the event loop only).
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace quorvanel {

inline constexpr size_t kLogRingLines = 5000;

class LineRing {
 public:
  explicit LineRing(size_t capacity = kLogRingLines) : capacity_(capacity == 0 ? 1 : capacity) {}

  void push(std::string line) {
    if (lines_.size() == capacity_) lines_.pop_front();
    lines_.push_back(std::move(line));
  }
  // The last `tail` lines, oldest first (all of them for a tail of 0 or less).
  std::vector<std::string> tail(int tail) const {
    size_t n = tail <= 0 ? lines_.size() : std::min(lines_.size(), static_cast<size_t>(tail));
    return std::vector<std::string>(lines_.end() - static_cast<std::ptrdiff_t>(n), lines_.end());
  }
  size_t size() const { return lines_.size(); }

 private:
  size_t capacity_;
  std::deque<std::string> lines_;
};

}  // namespace quorvanel
