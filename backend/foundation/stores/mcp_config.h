// backend/foundation/stores/mcp_config.h: a project's Claude Code MCP files: the guide .claude/README.md,
// the .gitignore lines for Claude's cache and logs, and the servers of the Claude-native
// .claude/settings.json (the legacy place the neutral store migrates from).
//
// Threads: any thread but the event loop (files are read and written).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>

namespace quorvanel {

// Writes the fixed guide .claude/README.md (creating .claude when missing, not its parents)
// and returns its path. Throws on file-system errors.
std::string create_mcp_readme(const std::filesystem::path& project_path);

// Appends "", "# Claude MCP", ".claude/cache/", ".claude/logs/" to .gitignore unless it
// already mentions ".claude/cache/". Throws on file-system errors.
void add_mcp_to_gitignore(const std::filesystem::path& project_path);

// Sets `mcpServers` of .claude/settings.json: "filesystem" (with `include_filesystem`),
// "project-tools" (with `include_project_tools`, when tools/mcp-server/dist/index.js exists),
// then `mcp_servers` (an object; null for none) merged over them by name. Every other key of
// an existing file is kept. A file that does not parse as a JSON object is left alone and
// std::runtime_error is thrown. Returns the file's path.
std::string create_mcp_config(const std::filesystem::path& project_path, const nlohmann::ordered_json& mcp_servers,
                              bool include_filesystem = true, bool include_project_tools = false);

// create_mcp_config with its defaults, then the guide and the .gitignore lines when asked:
// {"settings": path, "readme": path, "gitignore": "updated"}.
nlohmann::ordered_json initialize_project_mcp(const std::filesystem::path& project_path, bool create_readme = true,
                                              bool update_gitignore = true);

// {"configured", "settings_file", "readme_file", "mcp_servers"} of the legacy files.
nlohmann::ordered_json get_mcp_status(const std::filesystem::path& project_path);

}  // namespace quorvanel
