// backend/chat/gateway/ws_context_audit.h: the report of what context a chat turn carries, sent to
// the front end before the message goes to the agent (`context_injection`): the window's
// history in which form (the agent tool's own session, a summary, the visible history or
// nothing), memory entries, attachments, referenced documents, linked issues and images.
//
// Threads: any thread (pure; it only describes).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace quorvanel {

struct ChatContextAuditInput {
  // The resume mode the turn really uses; anything but "native_resume", "compact_resume",
  // "visible_history_resume" and "fresh_start" means the normal continuation.
  std::string effective_resume_mode;
  std::string context_action;
  // The checkpoint resumed from ({id or checkpoint_id, label}), or null.
  nlohmann::ordered_json selected_checkpoint = nullptr;
  std::string compact_context;
  std::string visible_history_context;
  // {count, content_length, entries: [{title, ...}]}, or null.
  nlohmann::ordered_json memory_context = nullptr;
  std::string memory_hidden_text;
  nlohmann::ordered_json attachments = nullptr;        // [{name, path}]
  nlohmann::ordered_json mentions = nullptr;           // [{title, path, id}]
  nlohmann::ordered_json related_issue_ids = nullptr;  // [id]
  int64_t image_count = 0;
  bool native_context_available = true;
  std::string normal_context_detail;
};

// {source "chat", mode, mode_label, context_type, completeness, source_kind, source_label,
//  checkpoint_id, checkpoint_label, message_count, char_count, truncated, has_main_context,
//  memory_count, memory_char_count, memory_entries, attachment_count, mention_count,
//  related_issue_count, image_count, items}
nlohmann::ordered_json build_chat_context_audit(const ChatContextAuditInput& input);

}  // namespace quorvanel
