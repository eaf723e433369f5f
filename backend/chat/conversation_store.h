// backend/chat/conversation_store.h: the visible conversation of each chat window.
//
// One file per window, <module folder>/conversations/<window id>.json, holding
// {conversations: [ConversationMessage...] oldest first}, replaced atomically on every
// change (temporary file in the same folder, fsync, rename) under the file's lock. Message ids
// are "msg_" + a number of at least 4 digits, one above the highest such id present.
//
// Reads never fail: a missing or damaged file reads as no messages. A change to a file that
// does not load sets it aside first (".broken-<time>" beside it) and starts a new one, so a
// damaged file neither blocks the window nor is overwritten. A window id that is not a plain
// file name never reaches the file system: reads answer as for a missing file, saving and
// clearing throw InvalidInputError. Unknown modules are refused (InvalidInputError).
//
// ConversationStore is the window manager's conversations (window_manager.h); it keeps the
// window records' counts and previews through the window store.
//
// Threads: any thread but the event loop (every operation reads or rewrites files).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/chat/window_store.h"

namespace quorvanel {

// The text form of a message's content: a text as it is; of a list of content blocks, each
// block's text (a text block's `text`, "[image]" for an image block, a plain text entry as it
// is, any other block as one-line JSON) joined by line breaks; nothing for null; any other
// value as one-line JSON.
std::string conversation_content_text(const nlohmann::ordered_json& content);

class ConversationStore {
 public:
  explicit ConversationStore(WindowStore& store) : store_(store) {}
  ConversationStore(const ConversationStore&) = delete;
  ConversationStore& operator=(const ConversationStore&) = delete;

  // Appends the message (an object), filling `id` and `timestamp` when missing; answers it.
  nlohmann::ordered_json save_conversation(const std::filesystem::path& project_dir, std::string_view module,
                                           std::string_view window_id, nlohmann::ordered_json message);
  // Every message (limit <= 0), or a page counted back from the newest: the `limit` messages
  // before the newest `offset` ones. Oldest first.
  nlohmann::ordered_json load_conversations(const std::filesystem::path& project_dir, std::string_view module,
                                            std::string_view window_id, int64_t offset = 0, int64_t limit = 0);
  int64_t conversations_total(const std::filesystem::path& project_dir, std::string_view module,
                              std::string_view window_id);
  // Leaves {conversations: []}; the window record is not changed.
  void clear_conversations(const std::filesystem::path& project_dir, std::string_view module,
                           std::string_view window_id);
  // Removes the messages with those ids (empty ids ignored) and updates the window's count,
  // preview and time; {deleted, total}.
  nlohmann::ordered_json delete_conversation_messages(const std::filesystem::path& project_dir,
                                                      std::string_view module, std::string_view window_id,
                                                      const std::vector<std::string>& message_ids);
  // After a user message is sent: the window's time, count (+2, the message and its answer)
  // and preview; on the first message, the automatic title, which is answered.
  std::optional<std::string> _update_window_after_message(const std::filesystem::path& project_dir,
                                                          std::string_view module, std::string_view window_id,
                                                          const nlohmann::ordered_json& message);

 private:
  WindowStore& store_;
};

}  // namespace quorvanel
