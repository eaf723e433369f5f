// backend/agents/context_error_utils.h: telling a full context window apart from other model
// errors, for every runner and the callers that show their errors.
//
// Threads: any thread (no shared state).
#pragma once

#include <string>
#include <string_view>

namespace quorvanel {

inline constexpr const char* CONTEXT_OVERFLOW_ERROR_TYPE = "context_overflow";

// Whether an error text (compared in lower case) says that the model's context window is full.
bool is_context_overflow_error(std::string_view text);

// The user message for a full context window: the label, then the fixed explanation.
std::string context_overflow_user_message(std::string_view label = "CLI");

}  // namespace quorvanel
