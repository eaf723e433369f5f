#include "backend/runtime/hardware/loop_lines.h"

#include "backend/http/task.h"

namespace quorvanel {

void LoopLineQueue::push(StreamLine line) {
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    if (pending_.size() >= kLogRingLines) pending_.erase(pending_.begin());
    pending_.push_back(std::move(line));
    post = !std::exchange(drain_posted_, true);
  }
  if (post) http::post_to_loop([self = shared_from_this()] { self->drain(); });
}

void LoopLineQueue::drain() {
  std::vector<StreamLine> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(pending_);
    drain_posted_ = false;
  }
  for (auto& line : taken) deliver_(std::move(line));
}

}  // namespace quorvanel
