// backend/memory/global_memory.h: the user's global memory, one Markdown file of at most 20
// entries (~/.kelvory/memory/global.md) with its usage statistics beside it
// (global-usage.json): listing, writing and deleting entries, the <global-memory> block of a
// coding prompt and of a chat message, and the crediting of an accepted task.
//
// Each file is read, changed and written back whole under its own lock, atomically; a file that
// exists but can't be read is never written over with an empty one (global.md: the change
// throws; global-usage.json: its counts are never saved from an empty default after a failed
// read). When both are changed, global.md is locked before global-usage.json, and a project's
// patterns.md is always locked before either, so no two callers wait on each other.
//
// Threads: any thread but the event loop (file I/O, locks).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel::memory_injection {
struct MemoryContext;
}

namespace quorvanel::memory_injection {
struct MemoryContext;
}

namespace quorvanel::global_memory {

inline constexpr size_t kMaxGlobalItems = 20;
inline constexpr std::string_view kGlobalHeader = "# Global Memory";

std::filesystem::path global_memory_dir();
std::filesystem::path global_memory_file();
std::filesystem::path global_usage_file();

// global.md, "" when missing or unreadable (logged).
std::string load_global_memory();
// True without a project folder, when the project's global_memory_enabled is true or absent,
// and when its settings can't be read.
bool project_allows_global_memory(const std::filesystem::path& project_dir);

// The entry views in file order and their summary.
nlohmann::ordered_json list_global_entries();
nlohmann::ordered_json get_global_summary();
// {success, error, entry_count}.
nlohmann::ordered_json write_global_entry(std::string_view content, std::string_view source = "user-manual");
bool delete_global_entry(int64_t entry_id, std::string_view fingerprint = {});
nlohmann::ordered_json delete_global_entries(const std::vector<int64_t>& entry_ids,
                                             const std::map<int64_t, std::string>& fingerprints = {});

// The <global-memory> block of a coding prompt, or "". `budget_chars` below 0 means no budget;
// `limit` 0 or less no count limit.
// `context`, when given, is the caller's tokenised context of `feature` (not tokenised again).
std::string build_global_prompt_block(int64_t budget_chars, const std::filesystem::path& project_dir,
                                      const nlohmann::json& feature, int64_t limit = 5,
                                      const memory_injection::MemoryContext* context = nullptr);
// {text, entries [{scope "global", title}], count, content_length}; the empty result on any
// failure. `context` is the caller's tokenised context of `feature`.
nlohmann::ordered_json build_global_chat_memory_context(const std::filesystem::path& project_dir,
                                                        const nlohmann::json& feature,
                                                        const memory_injection::MemoryContext& context,
                                                        int64_t limit = 4, int64_t budget_chars = 3500);
// Credits every usage record whose project record last carried this feature; answers the count.
int64_t record_global_reuse_success(const std::filesystem::path& project_dir, const nlohmann::json& feature);

}  // namespace quorvanel::global_memory
