// backend/workspace/ecosystem/agent_resources.h: the resource files of the agent workspace that ship
// beside the backend: the built-in skills and the platform MCP server script.
//
// Every lookup goes through the resource root of paths.h and is made afresh on each
// call (tests move KELVORY_RESOURCES_PATH). Threads: any; nothing here writes.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace quorvanel {

// The built-in skills: the folder "platform-skills" found by resolve_resource_dir (the
// resource root, its "_internal", the source tree); the first candidate when none exists.
std::filesystem::path platform_skills_dir();

// Where built-in skills are deployed from: platform_skills_dir() when it exists, else the
// folder ".claude/skills" found the same way when it exists, else nullopt.
std::optional<std::filesystem::path> builtin_skills_source();

// The places the platform MCP server script "project-api/dist/index.js" is looked for, in
// order: "backend/tools/mcp-servers" below the resource root, then "mcp-servers" as
// resolve_resource_dir finds it (the resource root, its "_internal", the source tree).
std::vector<std::filesystem::path> platform_mcp_server_candidates();

// The first candidate that exists, else the first candidate (which then does not exist).
std::filesystem::path platform_mcp_server_script();

}  // namespace quorvanel
