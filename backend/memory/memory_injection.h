// backend/memory/memory_injection.h: choosing the memory entries that go into a coding prompt
// and into a chat message: the context text of a task, the memory tokens, the relevance score,
// one entry per conflict topic, and the two blocks (<project-patterns> for a coder, <chat-memory>
// for a chat message) with the hit counters of the entries they carried.
//
// The context of a call is lower-cased and tokenised once (MemoryContext), in time linear in its
// length, whatever the number of entries; a large attachment is never scanned once per entry.
// The hit update re-reads patterns.md under its lock and raises the counters of the entries
// whose fingerprints still match, so a change made meanwhile is never undone.
//
// Threads: any thread but the event loop (patterns.md, global memory and the usage log are read
// and written here).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/memory/memory_scoring.h"

namespace quorvanel::memory_injection {

// What a chat turn is about, for choosing the memory entries of its context.
struct ChatMemoryQuery {
  std::string module;
  std::string message;
  const nlohmann::json* mentions = nullptr;     // [{path, title}] or none
  const nlohmann::json* attachments = nullptr;  // [{name, content, ...}] or none
  std::vector<std::string> related_issue_ids;
  std::string window_id;
};

inline constexpr int64_t kMemoryTokenBudget = 2000;
inline constexpr int64_t kCharsPerToken = 4;
inline constexpr int64_t kTotalBudgetChars = kMemoryTokenBudget * kCharsPerToken;  // 8000
inline constexpr int64_t kChatMemoryLimit = 4;
inline constexpr int64_t kChatMemoryBudgetChars = 3500;

// The chat context record {id, category, description, tags} of a chat message.
nlohmann::json build_chat_feature_context(const ChatMemoryQuery& query);

// The memory text of a coding prompt (global block, then <project-patterns>), possibly "".
// `task` null means no task record; `max_entries` 0 or less means no count limit.
std::string build_prompt_block(const std::filesystem::path& project_dir, const nlohmann::json& task,
                               int64_t max_entries = 5);

// {text (<chat-memory> or ""), entries [{scope, title}], count, content_length}.
nlohmann::ordered_json build_chat_memory_context(const std::filesystem::path& project_dir,
                                                 const ChatMemoryQuery& query,
                                                 int64_t limit = kChatMemoryLimit,
                                                 int64_t budget_chars = kChatMemoryBudgetChars);

}  // namespace quorvanel::memory_injection
