// backend/memory/turn_extraction.h: what one finished chat turn may teach the project memory.
// A keyword gate over the user's words and the answer decides, without a model, whether the
// turn is worth asking about (a lasting preference, convention, prohibition or pitfall); only
// then is a model asked for at most one short entry.
//
//   if (auto md = extract_turn_memory({.project_dir = dir, .user_message = u, .assistant_response = a})) ...
//
// Threads: any thread; extract_turn_memory blocks for the model call (never the event loop).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/memory/feature_extraction.h"

namespace quorvanel::memory_extraction {

inline constexpr size_t kTurnUserMessageChars = 1500;
inline constexpr size_t kTurnAnswerChars = 1000;
inline constexpr size_t kTurnExtractionMaxResponseChars = 4000;

bool is_turn_memory_candidate(std::string_view user_message, std::string_view assistant_response);
const std::string& turn_memory_system_prompt();
std::string build_turn_user_message(std::string_view user_message, std::string_view assistant_response);
// At most one entry: source "turn-extraction", created today (UTC), risk "low", confidence 0.7.
std::string extract_turn_md_from_response(std::string_view text);

struct TurnExtractionRequest {
  std::filesystem::path project_dir;
  std::string user_message;
  std::string assistant_response;
  std::optional<std::string> provider_instance_id;
  ProviderChoice get_extraction_provider;
};

// One canonical entry, or nullopt (not a candidate, no answer, too long, nothing valid).
std::optional<std::string> extract_turn_memory(const TurnExtractionRequest& request);

}  // namespace quorvanel::memory_extraction
