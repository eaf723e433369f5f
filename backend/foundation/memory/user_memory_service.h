// backend/foundation/memory/user_memory_service.h: the user-maintained memory of a project, as far as
// the agent instruction files need it: the two switches of the memory settings
// (.kelvory/memory/settings.json) that say whether the memory entry is installed, and the
// marked entry block that points the agent at .kelvory/memory/enabled.md.
//
// Threads: any thread but the event loop (it reads the settings file).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

inline constexpr std::string_view kMemoryEntryStart = "<!-- QUORVANEL_MEMORY_ENTRY_START -->";
inline constexpr std::string_view kMemoryEntryEnd = "<!-- QUORVANEL_MEMORY_ENTRY_END -->";
// The entry file, relative to the project folder.
inline constexpr std::string_view kUserMemoryEntryFile = ".kelvory/memory/enabled.md";

std::filesystem::path memory_settings_path(const std::filesystem::path& project_dir);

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

}  // namespace quorvanel
