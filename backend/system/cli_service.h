// backend/system/cli_service.h: where the coding agents work for a project and what they find
// there: the project folder, its Claude Code skills folder and the skills in it, whether the
// built-in skills were deployed, and which agent tools this computer has.
//
// Threads: any thread but the event loop (files, and the tool lookups start short children).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace quorvanel::cli_service {

// {working_dir, skills_dir (<project>/.claude/skills), skills (the sub-folders holding a
// SKILL.md, in listing order), skills_deployed (the record's flag, false when absent), clis:
// {claude, codex, gemini: {installed, path, version}}}; {error: "项目不存在"} for an unknown id.
nlohmann::ordered_json get_cli_status(std::string_view project_id);

// {installed, path, version} of the three agent tools, found as the runners find them;
// `version` is the first word of `--version` when the tool answers it, else null.
nlohmann::ordered_json agent_tools_status();

}  // namespace quorvanel::cli_service
