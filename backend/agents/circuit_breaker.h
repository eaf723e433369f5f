// backend/agents/circuit_breaker.h: one circuit breaker per provider instance, shared by every
// runner of the process, so that runs stay away from a provider that keeps failing.
//
// A breaker starts closed. Each failure of a breaking type (a bad key, an exhausted balance,
// an overloaded upstream) counts; at the threshold (5) it opens and refuses requests. Once the
// cool-down (60 s) has passed since the last counted failure, the next request turns it half
// open and passes as a probe; a success closes it (count 0), a breaking failure opens it
// again. Rate limits never count: the retry back-off handles them. Only a success resets the
// count, so a probe that fails reopens the breaker at once; a failure counted while open (a
// run that started before it opened) restarts the cool-down.
//
//   auto breaker = circuit_breaker::get(provider_id);
//   if (!breaker->allow_request()) ...skip the provider...
//   breaker->record_failure(error.error_type);
//
// The registry is a process-wide object (backend/utils/process_object.h) made with the
// monotonic clock its breakers read; tests make it with a clock of their own. Breakers are
// never saved: they are forgotten when the process ends.
//
// Threads: any thread. Each breaker's state is guarded by its own lock, the map by the
// registry's lock.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvanel {

// The error types that count for a breaker.
inline constexpr std::array<std::string_view, 3> CIRCUIT_BREAKING_TYPES = {"invalid_key", "upstream_error",
                                                                          "insufficient_funds"};
inline constexpr int CIRCUIT_FAILURE_THRESHOLD = 5;
inline constexpr double CIRCUIT_COOLDOWN_SECONDS = 60;

// Seconds on a monotonic clock.
using MonotonicSeconds = std::function<double()>;
// The process's steady clock in seconds.
double steady_seconds();

class ProviderCircuitBreaker {
 public:
  // The breaker's states ("closed", "open", "half_open").
  enum class State { closed, open, half_open };

  explicit ProviderCircuitBreaker(std::string provider_id, int failure_threshold = CIRCUIT_FAILURE_THRESHOLD,
                                  double cooldown_seconds = CIRCUIT_COOLDOWN_SECONDS, MonotonicSeconds clock = {});
  ProviderCircuitBreaker(const ProviderCircuitBreaker&) = delete;
  ProviderCircuitBreaker& operator=(const ProviderCircuitBreaker&) = delete;

  // Closed: yes. Open: yes once the cool-down has passed (the breaker turns half open), else
  // no. Half open: yes.
  bool allow_request();
  // Closes the breaker and clears the count.
  void record_success();
  // Counts a failure of a breaking type (others change nothing).
  void record_failure(std::string_view error_type);
  // "closed", "open" or "half_open".
  std::string state() const;
  int failure_count() const;

  const std::string provider_id;
  const int failure_threshold;
  const double cooldown_seconds;

 private:
  const MonotonicSeconds clock_;
  mutable std::mutex mu_;
  State state_ = State::closed;   // guarded by mu_
  int failure_count_ = 0;           // guarded by mu_
  double last_failure_time_ = 0;    // guarded by mu_
};

struct CircuitBreakerSettings {
  // The clock of every breaker; steady_seconds when empty.
  MonotonicSeconds clock;
  // The most breakers kept; when the map is full, closed breakers without failures are
  // forgotten first (they hold nothing a new one would not).
  size_t max_breakers = 1024;
};

class CircuitBreakerRegistry {
 public:
  explicit CircuitBreakerRegistry(CircuitBreakerSettings settings = {});
  // The provider's breaker, made (threshold 5, cool-down 60 s) when missing.
  std::shared_ptr<ProviderCircuitBreaker> get(std::string_view provider_id);
  size_t size() const;

 private:
  const CircuitBreakerSettings settings_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ProviderCircuitBreaker>, std::less<>> breakers_;  // guarded by mu_
};

namespace circuit_breaker {

// The breaker of a provider instance in the process-wide registry.
std::shared_ptr<ProviderCircuitBreaker> get(std::string_view provider_id);

}  // namespace circuit_breaker

}  // namespace quorvanel
