// backend/runtime/bounded_await.h: awaiting a provider call for at most a given time.
//
// The call runs as its own flow on the loop; the awaiting flow resumes with its value, its
// error text, or a time-out when the limit passes first. A call that never ends keeps only its
// own suspended flow (providers hold no lock across a hang); its late result is dropped.
//
// Threads: the event loop only.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "backend/http/loop_sync.h"
#include "backend/http/task.h"

namespace quorvanel {

template <class T>
struct BoundedOutcome {
  std::optional<T> value;  // set when the call returned in time
  bool timed_out = false;
  std::string error;  // the error text when the call threw in time
};

namespace detail {

template <class T>
struct BoundedRace {
  std::optional<T> value;
  std::exception_ptr error;
  bool finished = false;
  bool settled = false;
  http::LoopSignal signal;

  void settle() {
    if (settled) return;
    settled = true;
    signal.notify();
  }
};

template <class T>
http::Task<void> bounded_call(std::shared_ptr<BoundedRace<T>> race, http::Task<T> task) {
  try {
    race->value.emplace(co_await task);
  } catch (...) {
    race->error = std::current_exception();
  }
  race->finished = true;
  race->settle();
}

template <class T>
http::Task<void> bounded_timer(std::shared_ptr<BoundedRace<T>> race, std::chrono::milliseconds limit) {
  try {
    co_await http::sleep_for(limit);
  } catch (...) {
  }
  race->settle();
}

}  // namespace detail

template <class T>
http::Task<BoundedOutcome<T>> await_within(http::Task<T> task, std::chrono::milliseconds limit) {
  auto race = std::make_shared<detail::BoundedRace<T>>();
  http::spawn(detail::bounded_call<T>(race, std::move(task)));
  if (!race->settled) http::spawn(detail::bounded_timer<T>(race, limit));
  co_await race->signal.wait();
  BoundedOutcome<T> out;
  if (!race->finished) {
    out.timed_out = true;
  } else if (race->error) {
    try {
      std::rethrow_exception(race->error);
    } catch (const std::exception& e) {
      out.error = e.what();
    } catch (...) {
      out.error = "unknown error";
    }
  } else {
    out.value = std::move(race->value);
  }
  co_return out;
}

}  // namespace quorvanel
