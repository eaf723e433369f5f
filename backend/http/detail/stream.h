// backend/http/detail/stream.h: streaming response bodies: the channel from a producer to its
// connection, and the threads producers run on (implemented in stream.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/http/response.h"

namespace quorvanel::http::detail {

// Chunks travel from the producer (a thread of its own) to the session (the loop). At most
// kMaxQueuedBytes wait unsent; the producer's write() waits for room at most `write_timeout`.
class StreamChannel final : public StreamWriter {
 public:
  static constexpr size_t kMaxQueuedBytes = 1 << 20;

  explicit StreamChannel(std::chrono::milliseconds write_timeout) : write_timeout_(write_timeout) {}

  // Producer side.
  bool write(std::string_view chunk) override;
  bool client_connected() const override;
  // The producer returned (with its exception, if any).
  void finish(std::exception_ptr error);

  // Session side (loop thread).
  // The client is gone or the response was cut off: writes answer false from now on.
  void fail();
  // The next chunk, or nullopt with `done` telling whether the producer ended.
  std::optional<std::string> pop(bool& done, std::exception_ptr& error);
  // `n` bytes of a popped chunk went out.
  void written(size_t n);
  // Posted to the loop whenever a chunk or the end waits (once until the next pop()).
  void set_drain(std::function<void()> drain);
  void clear_drain();

 private:
  void schedule_locked();

  const std::chrono::milliseconds write_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  bool finished_ = false;
  bool failed_ = false;
  bool scheduled_ = false;
  std::exception_ptr error_;
  std::function<void()> drain_;
};

// Streaming producers run on threads of their own, not on the worker pool: a producer waits
// for its client whenever the client reads slowly, and a pool worker must never wait for a
// client. The number running at once is capped. Thread-safe.
class StreamProducers {
 public:
  // Runs `job` on a new thread; false at the cap or when no thread can be made.
  bool start(size_t max_running, std::function<void()> job);
  // Waits until every producer has returned, or until `deadline`.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

// The process's producers (never destroyed: detached threads use it).
StreamProducers& stream_producers();

}  // namespace quorvanel::http::detail
