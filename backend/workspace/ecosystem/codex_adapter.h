// backend/workspace/ecosystem/codex_adapter.h: rendering for the Codex tool: AGENTS.md, .agents/skills
// (every SKILL.md with front matter) and .codex/config.toml, which this system owns whole.
//
// Threads: any (see platform_adapter.h).
#pragma once

#include "backend/workspace/ecosystem/platform_adapter.h"

namespace quorvanel {

class PlatformAdapterRegistry;

// The instructions: the marker rule with the current marker line only. The skill mirror into
// .agents/skills (5 removal tries): SKILL.md files of skill folders are hashed in normalised
// form and get their front matter after copying. The program `codex` on the backend's PATH;
// OPENAI_API_KEY from `api_key`.
class CodexAdapter final : public ToolAdapter {
 public:
  static constexpr std::string_view kPlatformId = "codex";
  static constexpr std::string_view kInstructionsFilename = "AGENTS.md";

  CodexAdapter();

  // Writes codex_config_toml(servers) when it differs from the file (owner-only when a server
  // has env values, see write_mcp_file). Raises
  // std::invalid_argument for a server field of the wrong type, AgentFileError when the
  // text would not parse as TOML (nothing is written then).
  RenderedFile render_mcp(const nlohmann::ordered_json& servers, const std::filesystem::path& project_dir,
                          const nlohmann::json* runtime_config) override;
};

// The whole text of .codex/config.toml for a server map: a header comment and an empty
// line, then per server (in map order) the table [mcp_servers."<name>"] with the keys it has
// of command, args, url, env (inline table), env_vars and cwd, and an empty line. Every text
// is a TOML basic string: backslash, double quote and line feed escaped as \\, \" and \n,
// every other control character but tab as \uXXXX. Throws std::invalid_argument when
// `command`, `url` or `cwd` is not a text, `args` or a non-empty `env_vars` is not a list,
// or a non-empty `env` is not an object.
std::string codex_config_toml(const nlohmann::ordered_json& servers);

void register_codex_adapter(PlatformAdapterRegistry& registry);

}  // namespace quorvanel
