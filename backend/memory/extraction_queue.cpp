/*
 * Runs memory jobs on a small worker pool so that two jobs of one key never overlap. A job of a
 * free key is posted at once and marks the key busy; later ones are held, and each ending job
 * posts the next held one or frees the key. The lock mu_ guards the busy keys, the held jobs and
 * their count, so every path that changes them takes it first.
 */
#include "backend/memory/extraction_queue.h"

#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"

namespace quorvanel::memory_extraction {
namespace {

const NamedLogger queue_log{"memory_extraction.queue"};

}  // namespace

ExtractionQueue::ExtractionQueue(ExtractionQueueOptions options)
    : options_(options), pool_(options.workers == 0 ? 1 : options.workers, options.max_waiting) {}

// Held jobs need no clearing here: when a running job ends and its successor can't be posted,
// start_locked drops the rest of that key's line.
ExtractionQueue::~ExtractionQueue() { pool_.stop(std::chrono::minutes(2)); }

void ExtractionQueue::stop(std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(mu_);
    held_.clear();
    held_count_ = 0;
  }
  // Called after mu_ is released, because a running job must take that lock in finished() before
  // it can end.
  pool_.stop(wait);
}

size_t ExtractionQueue::running() const { return pool_.running(); }

size_t ExtractionQueue::waiting() const {
  std::lock_guard lock(mu_);
  return pool_.queued() + held_count_;
}

bool ExtractionQueue::submit(const std::string& key, std::function<void()> job) {
  std::lock_guard lock(mu_);
  // Pool queue and held jobs share one limit: with 60 queued and 4 held, a limit of 64 refuses the
  // next job.
  if (pool_.queued() + held_count_ >= options_.max_waiting) {
    queue_log()->warn("memory extraction dropped, the queue is full ({} waiting): {}", options_.max_waiting, key);
    return false;
  }
  if (busy_keys_.count(key)) {
    held_[key].push_back(std::move(job));
    ++held_count_;
    return true;
  }
  busy_keys_.insert(key);
  start_locked(key, std::move(job));
  // The key is missing only if the pool refused the post. A job that has already ended can't have
  // freed it, since finished() needs the lock still held here.
  return busy_keys_.count(key) > 0;
}

// The caller holds mu_ and has the key in busy_keys_. On refusal the key is freed and its held
// jobs are dropped too, as no running job would be left to start them.
void ExtractionQueue::start_locked(const std::string& key, std::function<void()> job) {
  auto run = [this, key, job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      queue_log()->warn("memory extraction {} failed: {}", key, e.what());
    }
    // Reached after a caught exception as well, so a failing job still lets the next one of its
    // key start.
    finished(key);
  };
  if (!pool_.post(std::move(run))) {
    queue_log()->warn("memory extraction dropped, the queue has stopped or is full: {}", key);
    busy_keys_.erase(key);
    if (auto held = held_.find(key); held != held_.end()) {
      held_count_ -= held->second.size();
      held_.erase(held);
    }
  }
}

void ExtractionQueue::finished(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = held_.find(key);
  if (it == held_.end()) {
    busy_keys_.erase(key);
    return;
  }
  std::function<void()> next = std::move(it->second.front());
  it->second.pop_front();
  --held_count_;
  if (it->second.empty()) held_.erase(it);
  start_locked(key, std::move(next));
}

ExtractionQueue& extraction_queue() { return process_object<ExtractionQueue>(); }

}  // namespace quorvanel::memory_extraction
