// backend/agents/cli_api_error.h: the model and provider failures of the Claude Code runner.
//
// A run that fails because of the model provider behind the tool (rate limits, balance, a bad
// key, an overloaded upstream, a full context window) raises CLIAPIError with a type code and
// a user message (Chinese, shown as it is). Failures of the system itself (the tool missing,
// a child that cannot start) are other exceptions.
//
// Threads: any thread (no shared state).
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quorvanel {

class CLIAPIError : public std::runtime_error {
 public:
  CLIAPIError(std::string error_type, const std::string& message, std::string detail = "", int retried = 0)
      : std::runtime_error(message), error_type(std::move(error_type)), detail(std::move(detail)), retried(retried) {}

  // rate_limit, upstream_error, api_error, insufficient_funds, invalid_key, context_overflow,
  // provider_compatibility, cli_environment, permission_error, or a type the tool reported.
  const std::string error_type;
  // The user message.
  std::string message() const { return what(); }
  // The raw text behind it (tool output, the error object, ...).
  const std::string detail;
  // Retries made on the last provider before it was raised.
  const int retried;
};

// The agent tool is not installed (or cannot be found); nothing was started.
class CLINotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether one of the status numbers stands in the text as a number of its own: a run of
// digits that is exactly the number ("HTTP 429", "status=402"), not part of a longer one (a
// date or a model name such as "claude-3-opus-20240229"). The error classifiers of every
// runner match status numbers this way.
bool contains_status_number(std::string_view text, std::initializer_list<std::string_view> numbers);

// (type code, user message) of an error text; the first matching rule wins, in this order:
// a full context window, an incompatible endpoint, rate limits, balance, keys, upstream
// failures, a broken tool environment, network failures; anything else is "api_error" with
// "模型 API 错误: " and the first 120 characters of the text.
std::pair<std::string, std::string> _classify_api_error(std::string_view text);

}  // namespace quorvanel
