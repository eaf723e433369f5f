// backend/agents/runner_history.h: the chat window's recent conversation, put into the
// system prompt when a runner must start its tool afresh because the saved session expired.
//
// The conversations are kept by the chat windows' conversation store, which lies above the
// runners; start-up hands its reader in through RunnerHistoryHooks
// (backend/app/service_wiring.cpp). Without a reader a restart simply has no history. The
// coding session reads a chat task's window through the same reader (its chat context block).
//
// Threads: any thread but the event loop (the reader reads files).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quorvanel {

// What the runners take from the chat windows: a process-wide record
// (backend/utils/process_object.h).
struct RunnerHistoryHooks {
  // The newest `limit` messages of a window's conversation, oldest first (the conversation
  // store's load_conversations with offset 0). May throw; the caller then goes without.
  std::function<nlohmann::ordered_json(const std::filesystem::path& project_dir, const std::string& module,
                                       const std::string& window_id, int64_t limit)>
      load_conversations;
};

// How much history a restart takes.
inline constexpr int64_t RESTART_HISTORY_MESSAGES = 20;
inline constexpr size_t RESTART_HISTORY_BUDGET = 8000;     // characters of all lines together
inline constexpr size_t RESTART_HISTORY_MESSAGE_CHARS = 2000;  // characters of one message

// The system prompt with the conversation in front:
//   "[Previous Conversation Context]\n" + lines joined by "\n\n" +
//   "\n[End of Previous Conversation Context]\n\n" + system_prompt
// One line per message ("用户: " for role "user", else "AI: ", then the content's text, cut
// to 2000 characters + "...(截断)"; messages without text are left out). The newest of the
// last 20 messages are kept while the lines fit in 8000 characters; they stay in their
// order. Without lines the system prompt comes back unchanged. Characters are code points.
// `sending`: the text of the message the restart sends next; the last message, when it is the
// user's and its words (without a leading "/plan") are part of that text, is its stored copy
// and left out.
std::string prompt_with_history(const nlohmann::ordered_json& messages, const std::string& system_prompt,
                                std::string_view sending = {});

}  // namespace quorvanel
