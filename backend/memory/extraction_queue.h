// backend/memory/extraction_queue.h: where memory extractions run: a few workers of their own
// (a model call may block one for a minute), so finished chat turns and tasks never take the
// shared worker pool, and a burst of them waits in a bounded line or is dropped (logged).
//
// Jobs carry a key (a chat window, a project's feature extraction): jobs of one key run one
// after another, never two at once; jobs of different keys run side by side on the workers.
//
//   extraction_queue().submit("window:" + dir + ":" + window_id, [=] { ...; });
//
// Threads: submit() from any thread; jobs run on the queue's workers. Destroying the queue
// drops the jobs that have not started and waits for the running ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "backend/utils/worker_pool.h"

namespace quorvanel::memory_extraction {

struct ExtractionQueueOptions {
  size_t workers = 3;
  // Jobs waiting (not yet running), over all keys.
  size_t max_waiting = 64;
};

class ExtractionQueue {
 public:
  explicit ExtractionQueue(ExtractionQueueOptions options = {});
  ~ExtractionQueue();
  ExtractionQueue(const ExtractionQueue&) = delete;
  ExtractionQueue& operator=(const ExtractionQueue&) = delete;

  // False, and the job never runs, when the line is full or the queue stops (logged).
  bool submit(const std::string& key, std::function<void()> job);

  // Shutdown: drops every job that has not started, refuses new ones and waits up to `wait`
  // for the running ones.
  void stop(std::chrono::milliseconds wait);

  size_t workers() const { return options_.workers; }
  size_t running() const;
  size_t waiting() const;

 private:
  void start_locked(const std::string& key, std::function<void()> job);
  void finished(const std::string& key);

  ExtractionQueueOptions options_;
  mutable std::mutex mu_;
  std::set<std::string> busy_keys_;                                // a job of the key is posted or running
  std::map<std::string, std::deque<std::function<void()>>> held_;  // behind the key's job
  size_t held_count_ = 0;
  // Last: destroyed first, so its running jobs end while the members above still live.
  WorkerPool pool_;
};

ExtractionQueue& extraction_queue();

}  // namespace quorvanel::memory_extraction
