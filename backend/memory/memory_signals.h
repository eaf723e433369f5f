// backend/memory/memory_signals.h: explicit memory instructions in a user message ("以后都用
// pnpm", "never use X") found with fixed patterns, no model asked, and the risk of an entry:
// high for architecture, data stores, deployment, security and the like (held for the user's
// confirmation), low otherwise (captured at once).
//
// The patterns run with a PCRE2 match limit (a pattern that reaches it counts as not matching)
// and search at most the first kMaxSignalLineChars characters of each line.
//
// Threads: any thread (no state).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanel::memory_signals {

inline constexpr size_t kMaxSignalLineChars = 2000;

struct MemorySignal {
  std::string content;        // the whole message, trimmed
  std::string signal_type;    // preference, convention, prohibition, tool_choice, correction
  double confidence = 0.9;    // 0.9 explicit, 0.85 correction
  std::string matched_pattern;
};

std::optional<MemorySignal> detect_memory_signal(std::string_view message);

// "用户偏好" for preference, "禁止事项" for prohibition, "工程约定" for the rest of the known types.
std::string signal_type_label(std::string_view signal_type);

// The canonical entry of a signal (title: the first line, 50 characters and "..." when longer).
std::string format_signal_entry(const MemorySignal& signal, std::string_view source = "user-explicit",
                                std::string_view created = {}, bool pinned = false, std::string_view risk = "low");

// "high" or "low".
std::string classify_risk(std::string_view text);
bool should_auto_apply(std::string_view text);
// {level, reason, matched_keyword}.
nlohmann::ordered_json get_risk_explanation(std::string_view text);

}  // namespace quorvanel::memory_signals
