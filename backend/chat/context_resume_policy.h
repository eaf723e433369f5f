// backend/chat/context_resume_policy.h: how a window's conversation goes on when its
// agent runner starts again, and whether the user must choose first.
//
// Resume modes: "native_resume" (the agent tool's own saved session; "full_resume" is its
// older name), "compact_resume" (a new session with the compact capsule),
// "visible_history_resume" (a new session with the visible history), "fresh_start", "cancel"
// and "ask". Context actions are those of the context menu and the context history.
//
// Threads: any thread (pure functions).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel {

inline constexpr std::array<std::string_view, 6> RESUME_MODES = {
    "native_resume", "compact_resume", "visible_history_resume", "fresh_start", "cancel", "ask"};

inline constexpr std::array<std::string_view, 9> CONTEXT_ACTIONS = {
    "continue_current",
    "restore_checkpoint_native",
    "compact_from_checkpoint",
    "visible_history_from_checkpoint",
    "restore_history_native",
    "compact_from_history",
    "visible_history_from_history",
    "switch_provider_restore_history_native",
    "fresh_start"};

struct ResumePolicyDecision {
  bool requires_choice = false;
  // "normal", "native_resume", "compact_resume", "visible_history_resume", "fresh_start" or "ask".
  std::string resume_mode;
  // {} unless a choice is required: {recommended, provider, model, message, options}.
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
};

// "full_resume" -> "native_resume"; one of RESUME_MODES unchanged; anything else -> "".
std::string normalize_resume_mode(std::optional<std::string_view> mode);
// One of CONTEXT_ACTIONS unchanged; anything else -> "continue_current".
std::string normalize_context_action(std::optional<std::string_view> action);

// Whether the send after an interrupted turn must first ask the user how to resume.
ResumePolicyDecision decide_resume_policy(bool interrupted, std::string_view preference = {},
                                          bool supports_native_resume = true, std::string_view provider = {},
                                          std::string_view model = {});

}  // namespace quorvanel
