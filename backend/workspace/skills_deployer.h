// backend/workspace/skills_deployer.h: puts the built-in skills into a project when it
// is created, registered or confirmed, so the Claude Code tool finds them in .claude/skills
// before any sync has run, then has the workspace sync render the skills to every active
// agent tool. It also writes the project context file, .kelvory/config.json and the
// product-manager workspace note.
//
// The built-in skills come from the resource folder "platform-skills", else the resource
// root's .claude/skills (agent_resources.h). Commits of the deployed skills name their paths
// (`git add -- <paths>`, `git commit -m <message> -- <paths>`), so a user's staged or other
// work is never swept into them; every git call has a 10 s time-out and its failure is
// ignored.
//
// Threads: any thread but the event loop (files, git). No lock: two deployments into one
// project may interleave.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvanel {

class SystemPath;

inline constexpr std::chrono::seconds kSkillsGitTimeout{10};
inline constexpr const char* kSkillsCommitMessage = "chore: initialize project skills from global templates";

// Where the built-in skills are deployed from; nullopt when neither folder exists.
std::optional<std::filesystem::path> _resolve_skills_source();

// Copies every skill folder (one with SKILL.md) of the source into .claude/skills (replacing
// a same-named folder), writes project-context.md there and .kelvory/config.json, renders the
// skills to every active platform (a failure logged as "[Skills] 多平台同步失败: ..."), and
// writes .product-manager/README.md. `tech_stack` null means {}. Answers {"success": true,
// "project_path", "skills_deployed": [names], "config_created": true}. Throws on file errors.
nlohmann::ordered_json deploy_skills_to_project(const std::filesystem::path& project_dir,
                                                const std::string& project_name,
                                                const std::string& project_type = "web",
                                                const nlohmann::ordered_json* tech_stack = nullptr);

// Writes project-context.md into `skills_dir`.
void customize_skills_for_project(const SystemPath& skills_dir, const std::string& project_name,
                                  const std::string& project_type, const nlohmann::ordered_json& tech_stack);

// For a project whose .claude/skills is missing or empty: copies every folder of the source
// into it (only those with SKILL.md are listed as copied), renders the skills to every active
// platform and commits the skill folders. Answers {"success", "skills_copied": [names],
// "skipped"}: skipped true (and nothing touched) when .claude/skills already holds an entry,
// success false when there is no source. Throws on file errors.
nlohmann::ordered_json initialize_project_skills(const std::filesystem::path& project_dir);

// A new project layout: the folder, the deployment, src/ and a README.md listing the skills.
nlohmann::ordered_json create_project_structure(const std::filesystem::path& project_dir,
                                                const std::string& project_name,
                                                const std::string& project_type = "web",
                                                const nlohmann::ordered_json* tech_stack = nullptr);

// `git add -- <paths>` and `git commit -m <message> -- <paths>` in the project folder for those
// of .claude/skills/, .agents/skills/ and .gemini/skills/ that exist. Exit statuses are not
// looked at; a git that can't run or runs out of time is logged at debug level
// ("[Skills] Git commit 跳过: ...").
void _git_commit_skills(const std::filesystem::path& project_dir);

}  // namespace quorvanel
