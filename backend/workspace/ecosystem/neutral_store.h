// backend/workspace/ecosystem/neutral_store.h: a project's agent configuration in its tool-neutral
// form, in the folder .kelvory/agent of the project:
//   mcp.json             {"servers": {name: server}}: the project's MCP servers, the only
//                        place where they are edited (other top-level keys are kept);
//   mcp.local.json       {"servers": {name: {"env": {...}}}}: their secret environment
//                        values, kept out of version control, owner-only (0600);
//   enabled-skills.json  the names of the enabled skills (a list; {"skills": [...]} is read
//                        too); missing or empty means every skill is enabled;
//   skills/              the project's own skills, one folder per skill.
// The agent tools' files are renderings of this store. Projects made before the store get it
// by a one-time migration from their Claude Code files (.claude/settings.json, .claude/skills).
//
// JSON files are written atomically (temporary file, fsync, rename) as 2-space JSON with a
// final line feed. Data that failed to load is never written back: a store file that exists
// but does not parse (or, for the two MCP files, is not a JSON object) is kept as it is, and
// every operation that would replace it raises NeutralStoreError instead.
//
// Secret values never reach mcp.json: a write of mcp.json leaves out every `env` variable
// that mcp.local.json holds for the same server, and a write of mcp.local.json takes the
// variables it holds out of mcp.json (the rendered files merge them back from
// mcp.local.json, whose values win anyway).
//
// Threads: any. No locks: request handlers and runner threads may interleave, the last
// writer winning.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/utils/project_system_files.h"

namespace quorvanel {

// The folder "agent" of the project's .kelvory folder.
inline constexpr std::string_view AGENT_CONFIG_DIR = "agent";
// The name of the platform MCP server entry.
inline constexpr std::string_view kPlatformMcpServerName = "quorvanel-platform";

// A store file could not be used and was kept; what() says which and why.
class NeutralStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

SystemPath agent_config_dir(const std::filesystem::path& project_dir);  // .kelvory/agent
SystemPath neutral_mcp_path(const std::filesystem::path& project_dir);
SystemPath neutral_mcp_local_path(const std::filesystem::path& project_dir);
SystemPath enabled_skills_path(const std::filesystem::path& project_dir);

// The content of mcp.json: an object as the file holds it; {"servers": {}} for other JSON, or
// (warning "读取中立 mcp.json 失败: ...") for a file that can't be read or parsed. Without the
// file, the non-empty "mcpServers" of .claude/settings.json is migrated once into a new
// mcp.json (information "已从 .claude/settings.json 迁移 N 个 MCP server 到中立源"; a failure
// logs "从 .claude/settings.json 迁移 MCP 失败: ..." and answers {"servers": {}}). Without
// `migrate` (readers that must write nothing: the listing route) a missing mcp.json reads as
// {"servers": {}} and nothing is migrated.
nlohmann::ordered_json read_neutral_mcp(const std::filesystem::path& project_dir, bool migrate = true);

// Writes mcp.json (without the secret variables, see above). Throws NeutralStoreError when
// the existing file failed to load, std::system_error when the write fails.
void write_neutral_mcp(const std::filesystem::path& project_dir, const nlohmann::ordered_json& data);

// The content of mcp.local.json; an empty object when it is missing, can't be parsed or is
// not an object (nothing is logged).
nlohmann::ordered_json read_neutral_mcp_local(const std::filesystem::path& project_dir);

// Writes mcp.local.json, owner-only (0600) from its first byte, then takes the variables it
// holds out of a readable mcp.json. Throws NeutralStoreError when the existing file failed
// to load, std::system_error when a write fails.
void write_neutral_mcp_local(const std::filesystem::path& project_dir, const nlohmann::ordered_json& data);

// The project skills folder. Without it, the skill folders of .claude/skills are migrated
// once (when .claude/skills holds any entry; loose files are not copied; symbolic links
// leading out are skipped) into a new folder that appears whole (information "已从
// .claude/skills/ 迁移 skills 到中立源 <path>"). Otherwise the folder is created only when
// `ensure` is true; its path is answered either way. Without `migrate` (readers that must
// write nothing) nothing is migrated or created.
SystemPath get_project_skills_dir(const std::filesystem::path& project_dir, bool ensure = false, bool migrate = true);

// The one-time migrations of a project's Claude Code files into its neutral store (mcp.json
// from .claude/settings.json, the skills folder from .claude/skills), each only when the
// neutral file or folder is missing: run at start-up for every registered project, and by
// the first change of the store; never by a reader.
void migrate_legacy_agent_files(const std::filesystem::path& project_dir);

// The enabled skill names (texts of the list, in order); empty when the file is missing, or
// (warning "读取 enabled-skills.json 失败: ...") can't be read or parsed.
std::vector<std::string> read_enabled_skills(const std::filesystem::path& project_dir);

// Writes enabled-skills.json as a list. Throws NeutralStoreError when the existing file does
// not parse.
void write_enabled_skills(const std::filesystem::path& project_dir, const std::vector<std::string>& names);

// The platform server entry of the project: node, the platform MCP server script, and the
// environment API_BASE_URL "${KELVORY_DESKTOP_BASE_URL}", QUORVANEL_PROJECT_ID (the id the
// project folder is registered under, first match in registry order, else "") and
// QUORVANEL_WINDOW_ID "${QUORVANEL_WINDOW_ID}".
nlohmann::ordered_json _project_api_mcp_config(const std::filesystem::path& project_dir);

// Puts the current platform server entry into `data` (mcp.json read when `data` is not an
// object), writing mcp.json when the entry was missing or differed; answers `data`, changed
// in place. Throws NeutralStoreError when `servers` is not an object or mcp.json failed to
// load.
nlohmann::ordered_json& ensure_platform_mcp(const std::filesystem::path& project_dir, nlohmann::ordered_json& data);
nlohmann::ordered_json ensure_platform_mcp(const std::filesystem::path& project_dir);

// The project's MCP data after giving a project without servers the default ones
// ("filesystem" on the project folder, then the platform server); existing servers are kept
// and only get the platform entry. Throws NeutralStoreError when mcp.json failed to load.
nlohmann::ordered_json initialize_neutral_mcp(const std::filesystem::path& project_dir);

}  // namespace quorvanel
