// backend/chat/context_payload_builder.h: the context texts a new agent session can be
// given in place of the agent tool's own saved session, built from the window's visible
// conversation (conversation_store.h), each within a budget of messages and characters.
//
//   summary          newest 20 messages,  8000 characters
//   compact capsule  newest 12 messages, 10000 characters (statistics, tools, files)
//   visible history  newest 80 messages, 30000 characters (tool summaries and statuses)
//
// Budgets keep the newest text and cut from the front. An up-to index keeps only the first
// that many messages of the conversation. Characters are Unicode code points.
//
// ContextPayloadBuilder is the window manager's payloads (window_manager.h), reading the
// conversations through its conversation store.
//
// Threads: any thread but the event loop (the builders read the conversation file).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/chat/conversation_store.h"

namespace quorvanel {

class ContextPayloadBuilder {
 public:
  explicit ContextPayloadBuilder(ConversationStore& conversations) : conversations_(conversations) {}

  // "[Previous Conversation Context]" ... "[End of Previous Conversation Context]", or "".
  std::string build_context_summary(const std::filesystem::path& project_dir, std::string_view module,
                                    std::string_view window_id, int64_t max_messages = 20, int64_t max_chars = 8000,
                                    std::optional<int64_t> up_to_index = std::nullopt);
  // "[context]: [Compact Resume Context]" ... "[End Compact Resume Context]", or "".
  std::string build_context_capsule(const std::filesystem::path& project_dir, std::string_view module,
                                    std::string_view window_id, int64_t max_messages = 12, int64_t max_chars = 10000,
                                    std::optional<int64_t> up_to_index = std::nullopt);
  // "[context]: [Visible Conversation History]" ... "[End Visible Conversation History]", or "".
  std::string build_visible_history_context(const std::filesystem::path& project_dir, std::string_view module,
                                            std::string_view window_id, int64_t max_messages = 80,
                                            int64_t max_chars = 30000,
                                            std::optional<int64_t> up_to_index = std::nullopt);
  // The summary with its default budgets.
  std::string get_context_summary(const std::filesystem::path& project_dir, std::string_view module,
                                  std::string_view window_id);

  // One line "[role]: content" per message, newest kept first within `max_chars` (a line
  // break between lines counts one character); a line that does not fit keeps its role
  // marker and the end of its content. Answered oldest first. Never longer than `max_chars`.
  static std::string _format_messages_with_budget(const nlohmann::ordered_json& messages, int64_t max_chars);

 private:
  ConversationStore& conversations_;
};

}  // namespace quorvanel
