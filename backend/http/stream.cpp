/*
 * Passes chunks from a producer that may block to the event loop through a bounded queue, and
 * counts the running producer threads. write() queues a chunk and posts the drain callback; pop()
 * hands chunks out, and written() gives their bytes back, which wakes a waiting write(). One mutex
 * guards the channel's state.
 */
#include "backend/http/detail/stream.h"

#include <stdexcept>
#include <system_error>
#include <thread>

#include "backend/http/detail/log.h"
#include "backend/http/detail/loop.h"

namespace quorvanel::http::detail {

// ---- StreamChannel ----

bool StreamChannel::write(std::string_view chunk) {
  std::unique_lock lock(mu_);
  // The limit is tested before the chunk is added, so a single chunk may exceed it by nearly its
  // whole size.
  if (!cv_.wait_for(lock, write_timeout_, [&] { return failed_ || queued_bytes_ < kMaxQueuedBytes; })) {
    // The client took nothing for the whole time-out: the response is cut off.
    failed_ = true;
    if (!error_) {
      error_ = std::make_exception_ptr(
          std::runtime_error("the client took nothing for " + std::to_string(write_timeout_.count()) + " ms"));
    }
    return false;
  }
  if (failed_) return false;
  if (chunk.empty()) return true;
  queue_.emplace_back(chunk);
  queued_bytes_ += chunk.size();
  schedule_locked();
  return true;
}

bool StreamChannel::client_connected() const {
  std::lock_guard lock(mu_);
  return !failed_;
}

void StreamChannel::finish(std::exception_ptr error) {
  std::lock_guard lock(mu_);
  finished_ = true;
  // The first error stays: a time-out recorded by write() is not replaced by what the producer
  // ends with.
  if (!error_) error_ = error;
  schedule_locked();
}

void StreamChannel::fail() {
  std::lock_guard lock(mu_);
  failed_ = true;
  cv_.notify_all();
}

std::optional<std::string> StreamChannel::pop(bool& done, std::exception_ptr& error) {
  std::lock_guard lock(mu_);
  // Lets the next write() or finish() post a drain again; while the flag is set, they add no
  // second one.
  scheduled_ = false;
  if (!queue_.empty()) {
    std::string c = std::move(queue_.front());
    queue_.pop_front();
    return c;
  }
  // Reached only with an empty queue, so the end or an error is reported after the chunks queued
  // before it.
  done = finished_;
  error = error_;
  return std::nullopt;
}

// Bytes count until they are written, not merely popped, so a chunk in flight still holds back the
// producer.
void StreamChannel::written(size_t n) {
  std::lock_guard lock(mu_);
  queued_bytes_ -= n;
  cv_.notify_all();
}

void StreamChannel::set_drain(std::function<void()> drain) {
  std::lock_guard lock(mu_);
  drain_ = std::move(drain);
}

void StreamChannel::clear_drain() {
  std::lock_guard lock(mu_);
  drain_ = nullptr;
}

void StreamChannel::schedule_locked() {
  if (scheduled_ || !drain_) return;
  scheduled_ = true;
  post_on_loop(drain_);
}

// ---- StreamProducers ----

bool StreamProducers::start(size_t max_running, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (running_ >= max_running) return false;
    // Counted before the thread exists, so that simultaneous starts cannot pass the limit and
    // wait_idle() cannot miss one.
    ++running_;
  }
  try {
    std::thread([this, job = std::move(job)]() mutable {
      job();
      job = nullptr;  // what the producer holds goes before it counts as done
      std::lock_guard lock(mu_);
      --running_;
      idle_.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    server_log()->error("cannot start a stream producer thread: {}", e.what());
    std::lock_guard lock(mu_);
    --running_;
    return false;
  }
}

bool StreamProducers::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

StreamProducers& stream_producers() {
  static auto* producers = new StreamProducers();  // never destroyed: detached threads use it
  return *producers;
}

}  // namespace quorvanel::http::detail
