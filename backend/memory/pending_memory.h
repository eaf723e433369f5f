// backend/memory/pending_memory.h: high-risk memory entries held for the user's confirmation in
// pending.md ("# Pending Memory" and entries): append, list, confirm (into patterns.md) and
// reject, one entry or a batch (all or nothing).
//
// Every change holds pending.md's lock; confirming takes patterns.md's lock inside it and saves
// patterns.md before pending.md is shortened, so an entry is never lost between the two files.
// An unreadable pending.md is listed as empty and never overwritten (MemoryFileUnreadable for
// appends; confirmations and rejections find no entry); an unreadable patterns.md refuses a
// confirmation and the entry stays pending.
//
// Threads: any thread but the event loop (file I/O, locks).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quorvanel::pending_memory {

// The new entry's id. Throws when pending.md can't be read or written.
int64_t add_pending(const std::filesystem::path& project_dir, std::string_view entry);
// [{id, title, body, raw, source, created, risk, ...metadata}].
nlohmann::ordered_json list_pending(const std::filesystem::path& project_dir);
// {success, promoted_title} or {success: false, error: "条目不存在"}.
nlohmann::ordered_json confirm_pending(const std::filesystem::path& project_dir, int64_t entry_id);
// `entry_ids`: a JSON list; unreadable ids are skipped, repeats dropped.
nlohmann::ordered_json confirm_pending_batch(const std::filesystem::path& project_dir,
                                             const nlohmann::ordered_json& entry_ids);
bool reject_pending(const std::filesystem::path& project_dir, int64_t entry_id);
nlohmann::ordered_json reject_pending_batch(const std::filesystem::path& project_dir,
                                            const nlohmann::ordered_json& entry_ids);

}  // namespace quorvanel::pending_memory
