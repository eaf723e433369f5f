/*
 * Resolves resource paths by probing the disk again on each call.
 */
#include "backend/workspace/ecosystem/agent_resources.h"

#include "backend/utils/paths.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

// The error code overload makes a failing probe count as absent instead of throwing.
bool agent_resources_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

fs::path platform_skills_dir() { return resolve_resource_dir({"platform-skills"}); }

std::optional<fs::path> builtin_skills_source() {
  // An existing folder wins even when it is empty; nothing looks inside.
  if (auto dir = platform_skills_dir(); agent_resources_exists(dir)) return dir;
  if (auto dir = resolve_resource_dir({".claude", "skills"}); agent_resources_exists(dir)) return dir;
  return std::nullopt;
}

std::vector<fs::path> platform_mcp_server_candidates() {
  return {
      project_root() / "backend" / "tools" / "mcp-servers" / "project-api" / "dist" / "index.js",
      resolve_resource_dir({"mcp-servers", "project-api", "dist", "index.js"}),
  };
}

fs::path platform_mcp_server_script() {
  auto candidates = platform_mcp_server_candidates();
  for (const auto& c : candidates) {
    if (agent_resources_exists(c)) return c;
  }
  // The list has two fixed entries, so front() is valid here.
  return candidates.front();
}

}  // namespace quorvanel
