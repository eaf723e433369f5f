#include "backend/agents/circuit_breaker.h"

#include <algorithm>
#include <chrono>

#include "backend/utils/logger_config.h"
#include "backend/utils/process_object.h"

namespace quorvanel {
namespace {

const NamedLogger breaker_log{"circuit_breaker"};

const char* breaker_state_name(ProviderCircuitBreaker::State state) {
  switch (state) {
    case ProviderCircuitBreaker::State::open:
      return "open";
    case ProviderCircuitBreaker::State::half_open:
      return "half_open";
    case ProviderCircuitBreaker::State::closed:
      break;
  }
  return "closed";
}

bool is_breaking_type(std::string_view error_type) {
  return std::find(CIRCUIT_BREAKING_TYPES.begin(), CIRCUIT_BREAKING_TYPES.end(), error_type) !=
         CIRCUIT_BREAKING_TYPES.end();
}

}  // namespace

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ProviderCircuitBreaker::ProviderCircuitBreaker(std::string id, int threshold, double cooldown, MonotonicSeconds clock)
    : provider_id(std::move(id)),
      failure_threshold(threshold),
      cooldown_seconds(cooldown),
      clock_(clock ? std::move(clock) : MonotonicSeconds(steady_seconds)) {}

bool ProviderCircuitBreaker::allow_request() {
  std::lock_guard lock(mu_);
  switch (state_) {
    case State::closed:
    case State::half_open:
      return true;
    case State::open:
      if (clock_() - last_failure_time_ >= cooldown_seconds) {
        state_ = State::half_open;
        breaker_log()->info("Provider {} 熔断冷却结束，进入半开状态，放行探测请求", provider_id);
        return true;
      }
      return false;
  }
  return false;
}

void ProviderCircuitBreaker::record_success() {
  std::lock_guard lock(mu_);
  if (state_ != State::closed) breaker_log()->info("Provider {} 请求成功，熔断器关闭", provider_id);
  state_ = State::closed;
  failure_count_ = 0;
}

void ProviderCircuitBreaker::record_failure(std::string_view error_type) {
  if (!is_breaking_type(error_type)) return;
  std::lock_guard lock(mu_);
  ++failure_count_;
  last_failure_time_ = clock_();
  if (state_ == State::half_open) {
    state_ = State::open;
    breaker_log()->warn("Provider {} 探测请求失败 ({})，熔断器重新打开", provider_id, error_type);
  } else if (failure_count_ >= failure_threshold) {
    if (state_ != State::open)
      breaker_log()->warn("Provider {} 连续失败 {} 次，熔断器打开，{} 秒后重试", provider_id, failure_count_,
                          cooldown_seconds);
    state_ = State::open;
  }
}

std::string ProviderCircuitBreaker::state() const {
  std::lock_guard lock(mu_);
  return breaker_state_name(state_);
}

int ProviderCircuitBreaker::failure_count() const {
  std::lock_guard lock(mu_);
  return failure_count_;
}

CircuitBreakerRegistry::CircuitBreakerRegistry(CircuitBreakerSettings settings) : settings_(std::move(settings)) {}

std::shared_ptr<ProviderCircuitBreaker> CircuitBreakerRegistry::get(std::string_view provider_id) {
  std::lock_guard lock(mu_);
  if (auto it = breakers_.find(provider_id); it != breakers_.end()) return it->second;
  if (breakers_.size() >= std::max<size_t>(1, settings_.max_breakers)) {
    for (auto it = breakers_.begin(); it != breakers_.end();) {
      if (it->second->state() == "closed" && it->second->failure_count() == 0) it = breakers_.erase(it);
      else ++it;
    }
    if (breakers_.size() >= std::max<size_t>(1, settings_.max_breakers)) {
      // Every kept breaker holds failures: the first in key order goes.
      breaker_log()->warn("熔断器数量达到上限 {}，丢弃 {}", settings_.max_breakers, breakers_.begin()->first);
      breakers_.erase(breakers_.begin());
    }
  }
  auto breaker = std::make_shared<ProviderCircuitBreaker>(std::string(provider_id), CIRCUIT_FAILURE_THRESHOLD,
                                                          CIRCUIT_COOLDOWN_SECONDS, settings_.clock);
  breakers_.emplace(std::string(provider_id), breaker);
  return breaker;
}

size_t CircuitBreakerRegistry::size() const {
  std::lock_guard lock(mu_);
  return breakers_.size();
}

namespace circuit_breaker {

std::shared_ptr<ProviderCircuitBreaker> get(std::string_view provider_id) {
  return process_object<CircuitBreakerRegistry>().get(provider_id);
}

}  // namespace circuit_breaker

}  // namespace quorvanel
