// backend/runtime/hardware/loop_lines.h: lines read on a thread of their own (a board's serial
// port, a flashing tool's output, a GDB server's output) handed to the event loop in their
// order: push() queues a line and posts one drain to the loop, where every queued line is
// delivered. At most kLogRingLines wait; beyond, the oldest are dropped.
//
// Threads: push() from any thread; drain() and the delivery on the loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/runtime/hardware/line_ring.h"

namespace quorvanel {

struct StreamLine {
  std::string stream;  // "stdout", "stderr", ...
  std::string line;
};

class LoopLineQueue : public std::enable_shared_from_this<LoopLineQueue> {
 public:
  using Deliver = std::function<void(StreamLine line)>;
  explicit LoopLineQueue(Deliver deliver) : deliver_(std::move(deliver)) {}

  void push(StreamLine line);
  // Delivers every queued line now (on the loop).
  void drain();

 private:
  Deliver deliver_;
  std::mutex mutex_;
  std::vector<StreamLine> pending_;
  bool drain_posted_ = false;
};

}  // namespace quorvanel
