// backend/agents/provider_retry.h: the retry-and-fallback loop of a one-shot run, the same for
// the Claude Code, Codex and Gemini runners; each runner gives only its own steps.
//
// The runner's provider queue is tried in order. An instance whose circuit breaker is open is
// skipped ("Provider {} 熔断中，跳过"); a fallback instance (every one after the first) of
// another kind of tool ends the run with "provider_fallback_cross_type", for the caller to
// handle (and one "error" event of it when the run had gone on after a failure); else it
// becomes the runner's instance ("provider_fallback" event). On the instance an attempt that
// fails with the runner's error class counts on the breaker and is
//   - tried again after the wait of RETRY_DELAYS while its type is retryable (RETRYABLE_TYPES,
//     at most MAX_API_RETRIES retries), the tool had not retried it itself already, and the
//     run is not stopped,
//   - left for the next instance when one remains and the type moves on (FALLBACK_TRIGGER_TYPES)
//     or is not retried,
//   - else raised again with the retries made (after one "error" event of it when it reported
//     none itself and the run had gone on after a failure).
// When every instance was skipped or left, the run ends with "api_error" and the runner's
// exhausted text (and one "error" event of it when the run had gone on after a failure).
//
//   return _run_over_providers<CodexAPIError>({.log = *codex_runner_log(), ...});
//
// Only the runners' own sources include this header (circuit breakers, spdlog, JSON).
#pragma once

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/agents/agent_runner.h"
#include "backend/agents/circuit_breaker.h"

namespace quorvanel {

// What one runner gives the loop; `Error` is its error class (a CLIAPIError), the one the
// loop catches and raises.
template <class Error>
struct ProviderRetrySteps {
  // The runner's log.
  spdlog::logger& log;
  // The runner's provider queue, asked once as the run starts.
  std::function<std::vector<std::string>()> queue;
  // The refusal text when the fallback instance is of another kind of tool; none to use it.
  std::function<std::optional<std::string>(const std::string& provider)> cross_type_refusal;
  // One attempt on the runner's current instance: its final text.
  std::function<std::string()> attempt;
  // The wait before retry `retry` (0-based) after the error; false when the run was stopped.
  std::function<bool(const Error& error, int retry)> wait;
  // The message of the run's end when no instance is left.
  const char* exhausted_text;
  // Raised ("no_provider") when the queue is empty; none: an empty queue is exhausted at once.
  const char* no_provider_text = nullptr;
  // A cancelled interactive turn moves on to no further instance (InteractiveTurnCancelled).
  bool stop_on_turn_cancel = false;
};

template <size_t N>
bool provider_retry_type_in(const std::string& type, const std::array<std::string_view, N>& types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

template <class Error>
std::string AgentRunner::_run_over_providers(const ProviderRetrySteps<Error>& steps) {
  using ojson = nlohmann::ordered_json;
  _clear_retry_cancel();
  const std::vector<std::string> queue = steps.queue();
  if (steps.no_provider_text && queue.empty()) throw Error("no_provider", steps.no_provider_text);
  std::optional<std::string> last_error_type;
  AttemptErrorScope attempt_errors(*this);
  bool went_on_after_failure = false;
  for (size_t i = 0; i < queue.size(); ++i) {
    if (steps.stop_on_turn_cancel && _turn_cancelled()) throw InteractiveTurnCancelled();
    const std::string& provider = queue[i];
    const bool later_remains = i + 1 < queue.size();
    auto breaker = circuit_breaker::get(provider);
    if (!breaker->allow_request()) {
      steps.log.warn("Provider {} 熔断中，跳过", provider);
      continue;
    }
    if (i > 0) {
      if (std::optional<std::string> refusal = steps.cross_type_refusal(provider)) {
        // The failure before went out as one the run goes on from; the run ends here instead.
        if (went_on_after_failure)
          _emit("error", ojson{{"error_type", "provider_fallback_cross_type"}, {"message", *refusal}});
        throw Error("provider_fallback_cross_type", *refusal, provider);
      }
      set_provider_instance_id(provider);
      const std::string reason = last_error_type.value_or("unknown");
      steps.log.warn("切换到 fallback provider {} ({}/{})，原因: {}", provider, i, queue.size(), reason);
      ojson data = ojson::object();
      data["provider_instance_id"] = provider;
      data["fallback_index"] = i;
      data["total_providers"] = queue.size();
      data["reason"] = reason;
      _emit("provider_fallback", std::move(data));
    }
    for (int k = 0;; ++k) {
      try {
        std::string text = steps.attempt();
        breaker->record_success();
        return text;
      } catch (const Error& e) {
        last_error_type = e.error_type;
        breaker->record_failure(e.error_type);
        const bool retryable =
            provider_retry_type_in(e.error_type, RETRYABLE_TYPES) && !e.retried_by_tool && k < MAX_API_RETRIES;
        const bool next_provider =
            later_remains && (provider_retry_type_in(e.error_type, FALLBACK_TRIGGER_TYPES) || !retryable);
        const bool again = !next_provider && retryable && !should_stop();
        const bool reported = _release_attempt_errors(next_provider || again);
        if (reported && (next_provider || again)) went_on_after_failure = true;
        if (next_provider) break;
        if (!retryable) {
          // A failure that reported no error itself ends a run whose earlier ones went out marked.
          if (!reported && went_on_after_failure)
            _emit("error", ojson{{"error_type", e.error_type}, {"message", e.message()}});
          throw Error(e.error_type, e.message(), e.detail, k, e.retried_by_tool);
        }
        if (!steps.wait(e, k)) throw Error(e.error_type, e.message(), e.detail, k, e.retried_by_tool);
      }
    }
  }
  // The instances left after a failure were all skipped: the run ends here.
  if (went_on_after_failure)
    _emit("error", ojson{{"error_type", "api_error"}, {"message", steps.exhausted_text}});
  throw Error("api_error", steps.exhausted_text, "", 0);
}

}  // namespace quorvanel
