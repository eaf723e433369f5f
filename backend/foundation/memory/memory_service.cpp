/*
 * Answers the memory calls of a chat turn with fixed JSON objects and ignores the arguments, so
 * nothing here reads the disk and the calls share no state or order.
 */
#include "backend/foundation/memory/memory_service.h"

#include <nlohmann/json.hpp>

namespace quorvanel::memory_service {

nlohmann::ordered_json build_chat_prompt_context(const std::filesystem::path& /*project_dir*/,
                                                 const ChatMemoryQuery& /*query*/) {
  // The empty array, not null, lets a caller loop over the entries, and both numbers agree with
  // the empty text.
  return {{"text", ""}, {"entries", nlohmann::ordered_json::array()}, {"count", 0}, {"content_length", 0}};
}

nlohmann::ordered_json write_from_signal(const std::filesystem::path& /*project_dir*/, std::string_view /*message*/) {
  // The null members keep their keys in the object, so a caller finds all five by name.
  return {{"written", false},
          {"entry", nullptr},
          {"signal_type", nullptr},
          {"risk_level", nullptr},
          {"needs_confirmation", false}};
}

nlohmann::ordered_json extract_from_turn(const std::filesystem::path& /*project_dir*/,
                                         std::string_view /*user_message*/, std::string_view /*answer*/,
                                         const std::optional<std::string>& /*provider_instance_id*/) {
  return {{"written", false}};
}

}  // namespace quorvanel::memory_service
