// backend/memory/user_memory_service.h: the user-maintained memory of a project: the memory
// settings (.kelvory/memory/settings.json, also holding the switches the memory service reads),
// the five user files under .kelvory/memory/user and their templates, the entry file
// enabled.md listing the switched-on files, the marked block in CLAUDE.md that points the agent
// at it (the same lines the instruction-file generator appends), and drafts made from
// patterns.md that the user applies to a user file.
//
// Every change of one project's settings, entry file, CLAUDE.md block, user files and drafts
// holds the project's user-memory lock (the lock of settings.json). A settings file that can't
// be read is read as the defaults; a change first sets it aside (settings.json.broken-<time>)
// so it is never overwritten unseen. User file and draft paths must lie, resolved, inside
// their folder, and their last component must not be a symbolic link. CLAUDE.md backups get a
// name of their own and never replace one another.
//
// Refusals throw InvalidInputError (routes: 400), missing files NotFoundError (404).
//
// Threads: any thread but the event loop (files and locks).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/utils/project_system_files.h"

namespace quorvanel {

inline constexpr std::string_view kMemoryEntryStart = "<!-- QUORVANEL_MEMORY_ENTRY_START -->";
inline constexpr std::string_view kMemoryEntryEnd = "<!-- QUORVANEL_MEMORY_ENTRY_END -->";
// The entry file, relative to the project folder.
inline constexpr std::string_view kUserMemoryEntryFile = ".kelvory/memory/enabled.md";

SystemPath memory_settings_path(const std::filesystem::path& project_dir);

struct MemoryEntrySwitches {
  bool claude_entry_installed = false;
  bool user_memory_enabled = false;
  bool installed() const { return claude_entry_installed || user_memory_enabled; }
};

// The two switches of the memory settings; nullopt when the file does not exist. Throws
// std::runtime_error when it exists but can't be read, is not JSON or not a JSON object.
// A switch counts as on when its value is true (or, read loosely, any truthy value).
std::optional<MemoryEntrySwitches> read_memory_entry_switches(const std::filesystem::path& project_dir);

// The lines of the entry block, from the start marker to the end marker.
std::vector<std::string> memory_entry_block_lines();

namespace user_memory_service {

using Json = nlohmann::ordered_json;

// The settings with their defaults (an unreadable file gives the defaults; a file that is a link
// out of the project is ProjectFolderOutsideError, as every memory file).
Json load_user_memory_settings(const std::filesystem::path& project_dir);
// The project's automatic memory switch (auto_pattern_memory_enabled); false when unreadable.
bool is_auto_memory_enabled(const std::filesystem::path& project_dir);
Json save_user_memory_settings(const std::filesystem::path& project_dir, Json settings);
// Patch of the four switches (null ignored) and user_files [{key, enabled}].
Json update_user_memory_settings(const std::filesystem::path& project_dir, const Json& patch);
Json initialize_user_memory(const std::filesystem::path& project_dir, std::optional<bool> enabled,
                            bool install_claude_entry = true);
Json install_claude_memory_entry(const std::filesystem::path& project_dir, std::optional<Json> settings = std::nullopt);
// {enabled, entry_file, included_files}.
Json sync_user_memory_entry_file(const std::filesystem::path& project_dir, std::optional<Json> settings = std::nullopt);
Json list_user_memory_files(const std::filesystem::path& project_dir);
Json read_user_memory_file(const std::filesystem::path& project_dir, std::string_view key);
Json write_user_memory_file(const std::filesystem::path& project_dir, std::string_view key, std::string_view content);
// Drafts: {name, path, target_key, source_pattern_id}.
Json create_draft_from_pattern(const std::filesystem::path& project_dir, std::string_view pattern_id);
Json create_drafts_from_patterns(const std::filesystem::path& project_dir);
Json maybe_create_drafts_for_items(const std::filesystem::path& project_dir, const Json& items);
Json list_user_memory_drafts(const std::filesystem::path& project_dir);
Json apply_user_memory_draft(const std::filesystem::path& project_dir, std::string_view draft_name,
                             std::string_view target_key);

// "统一用 pnpm" -> "统一用_pnpm"; "" -> "memory".
std::string memory_slug(std::string_view text);

}  // namespace user_memory_service

}  // namespace quorvanel
