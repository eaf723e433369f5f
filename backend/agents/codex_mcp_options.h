// backend/agents/codex_mcp_options.h: the project's MCP servers handed to the Codex tool on its
// command line.
//
// Codex reads a project's own .codex/config.toml only when the user has trusted that folder,
// so the servers the workspace renders there would never start. The runner passes them as
// "-c mcp_servers.<name>.<key>=<TOML value>" overrides instead, which Codex honours in any
// folder. The servers' environment values (tokens among them) stay off the command line: each
// server names them in `env_vars` and the values go into the tool's own environment.
//
//   CodexMcpOptions mcp = codex_mcp_options(runner_mcp_servers(project_dir), env);
//   argv.insert(argv.end(), mcp.args.begin(), mcp.args.end());
//   env.insert(mcp.env.begin(), mcp.env.end());
//
// Threads: any (no shared state).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

#include "backend/utils/child_process.h"

namespace quorvanel {

struct CodexMcpOptions {
  // "-c", "mcp_servers.<name>.command=\"node\"", "-c", ... in the servers' order.
  std::vector<std::string> args;
  // The servers' environment values, "${NAME}" in them replaced from the tool's environment.
  Environment env;
};

// The options of `servers` (name to {command, args, url, cwd, env, env_vars}). A server whose
// name is not made of letters, digits, "_" and "-" is left out (its key could not be written
// unquoted), and so is an environment value whose name another server already set to
// something else (logged).
CodexMcpOptions codex_mcp_options(const nlohmann::ordered_json& servers, const Environment& tool_env);

}  // namespace quorvanel
