// backend/memory/memory_service.h: the one entry point to a project's learned memory: the entries
// of patterns.md (list, pin, unpin, delete with fingerprints, add by hand, negative feedback),
// the explicit memory instruction of a user message, and what the chat gateway asks of memory.
//
// Every change reads patterns.md, changes it and writes it back whole under the file's lock
// (memory_files.h), so changes from several windows and routes at once never undo each other;
// a patterns.md that exists but can't be read is never overwritten (MemoryFileUnreadable).
// Entry ids are positions at the time of reading; deletions carry the entry's fingerprint.
// What an accepted task or a finished chat turn taught is stored through the lifecycle
// (memory_lifecycle.h); the model calls behind it block for up to a minute.
//
// Threads: any thread but the event loop (the memory files are read and written here).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/memory/memory_injection.h"

namespace quorvanel::memory_service {

inline constexpr size_t kMaxItems = 20;

// The automatic project memory switch (auto_pattern_memory_enabled); false when unreadable.
bool is_auto_memory_enabled(const std::filesystem::path& project_dir);

// patterns.md, or "# Project Patterns\n" when it is missing or can't be read (logged).
std::string load_patterns_md(const std::filesystem::path& project_dir);
// Replaces patterns.md (under its lock).
void save_patterns_md(const std::filesystem::path& project_dir, std::string_view content);

// [{id, title, body, raw, fingerprint, ...metadata}] in file order.
nlohmann::ordered_json list_entries(const std::filesystem::path& project_dir);
// {success, entry_id, negative_count} or {success: false, error}.
// A given `fingerprint` that is not the entry's refuses the change (the id may now name another
// entry after an upsert or an eviction).
nlohmann::ordered_json record_negative_feedback(const std::filesystem::path& project_dir, int64_t entry_id,
                                                std::string_view reason = {}, std::string_view fingerprint = {});
// False for an id out of range, a fingerprint that differs, or when 4 entries are already pinned.
bool pin_entry(const std::filesystem::path& project_dir, int64_t entry_id, std::string_view fingerprint = {});
bool unpin_entry(const std::filesystem::path& project_dir, int64_t entry_id, std::string_view fingerprint = {});
// False for an id out of range or a given fingerprint that is not the entry's.
bool delete_entry(const std::filesystem::path& project_dir, int64_t entry_id, std::string_view fingerprint = {});
// All or nothing: {success, deleted, deleted_ids, deleted_titles} or {success: false, deleted: 0,
// error, invalid_ids | stale_ids}.
nlohmann::ordered_json delete_entries(const std::filesystem::path& project_dir, const std::vector<int64_t>& entry_ids,
                                      const std::map<int64_t, std::string>& fingerprints = {});
// {success, title} or {success: false, error}.
nlohmann::ordered_json add_entry_manual(const std::filesystem::path& project_dir, std::string_view content);

using ChatMemoryQuery = memory_injection::ChatMemoryQuery;

// {text (the block wrapped in <chat-memory>, or ""), entries [], count, content_length}.
nlohmann::ordered_json build_chat_prompt_context(const std::filesystem::path& project_dir,
                                                 const ChatMemoryQuery& query);
// The same for a turn whose mentions and attachments are ordered lists (the query's pointers
// are set to plain copies of them).
nlohmann::ordered_json build_chat_prompt_context(const std::filesystem::path& project_dir, ChatMemoryQuery query,
                                                 const nlohmann::ordered_json& mentions,
                                                 const nlohmann::ordered_json& attachments);

// The memory text of a coding prompt for `task` (a task record; null for none): the global
// block, then the project's best entries in <project-patterns>; "" when nothing applies. The
// development engine puts it in the coder's message after the project progress. `max_entries`
// 0 or less means no count limit.
std::string build_prompt_block(const std::filesystem::path& project_dir, const nlohmann::json& task,
                               int64_t max_entries = 5);

// The reuse signals of a task the development engine finished (memory_lifecycle.h): an
// accepted task credits the project entries its prompt carried and global memory, answering the
// number of project entries credited; a task that failed for good appends a "feature_failed"
// usage event with the first issues. An unreadable patterns.md throws and is not written.
int64_t record_reuse_success(const std::filesystem::path& project_dir, const nlohmann::json& task);
void record_reuse_failure(const std::filesystem::path& project_dir, const nlohmann::json& task,
                          const std::vector<std::string>& issues, std::optional<int64_t> retry_count = std::nullopt);

// {written, entry, signal_type, risk_level, needs_confirmation} (+ pending_id for an entry held
// for confirmation); without an explicit instruction written and needs_confirmation are false.
nlohmann::ordered_json write_from_signal(const std::filesystem::path& project_dir, std::string_view message);

// What an accepted task taught (memory_lifecycle::extract_and_store_with_meta); the
// development engine calls it off its run, after the task was accepted.
nlohmann::ordered_json extract_and_store_with_meta(const std::filesystem::path& project_dir,
                                                   const nlohmann::json& task, std::string_view summary,
                                                   const nlohmann::json& tool_calls,
                                                   const std::optional<std::string>& provider_instance_id = std::nullopt);
// The same, answering only the heading lines of the stored entries.
std::vector<std::string> extract_and_store(const std::filesystem::path& project_dir, const nlohmann::json& task,
                                           std::string_view summary, const nlohmann::json& tool_calls,
                                           const std::optional<std::string>& provider_instance_id = std::nullopt);

// {written: false, entry: null} when nothing was extracted (with reason
// "auto_memory_disabled" when the switch is off); {written: false, entry, needs_confirmation:
// true} for an entry held for confirmation; {written: true, entry} for a stored one.
nlohmann::ordered_json extract_from_turn(const std::filesystem::path& project_dir, std::string_view user_message,
                                         std::string_view answer,
                                         const std::optional<std::string>& provider_instance_id = std::nullopt);

}  // namespace quorvanel::memory_service
