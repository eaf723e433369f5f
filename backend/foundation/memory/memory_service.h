// backend/foundation/memory/memory_service.h: the learned memory as the chat gateway calls it: the
// hidden chat-memory block of a turn, the explicit memory instruction of a user message and
// the entry extracted from a finished turn.
//
// No memory store is kept yet: every call answers that nothing applies (an empty context, no
// signal, nothing written), in the shapes the callers read.
//
// Threads: any thread but the event loop (the memory files will be read and written here).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel::memory_service {

// What a chat turn is about, for choosing the memory entries of its context.
struct ChatMemoryQuery {
  std::string module;
  std::string message;
  const nlohmann::json* mentions = nullptr;     // [{path, title}] or none
  const nlohmann::json* attachments = nullptr;  // [{name, ...}] or none
  std::vector<std::string> related_issue_ids;
  std::string window_id;
};

// {text (the block wrapped in <chat-memory>, or ""), entries [], count, content_length}.
nlohmann::ordered_json build_chat_prompt_context(const std::filesystem::path& project_dir,
                                                 const ChatMemoryQuery& query);

// {written, entry, signal_type, risk_level, needs_confirmation} (+ pending_id for an entry held
// for confirmation); without an explicit instruction written and needs_confirmation are false.
nlohmann::ordered_json write_from_signal(const std::filesystem::path& project_dir, std::string_view message);

// {written: false} when nothing was extracted; {written: false, entry, needs_confirmation:
// true} for an entry held for confirmation; {written: true, entry} for a stored one.
nlohmann::ordered_json extract_from_turn(const std::filesystem::path& project_dir, std::string_view user_message,
                                         std::string_view answer,
                                         const std::optional<std::string>& provider_instance_id = std::nullopt);

}  // namespace quorvanel::memory_service
