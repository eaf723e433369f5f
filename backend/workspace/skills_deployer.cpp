/*
 * Copies the built-in skill folders into a project's .claude/skills and then has the other
 * platforms' skill files rendered from there. There are two ways in: deploy_skills_to_project
 * replaces the skills of the same name on each call and writes the project's context and
 * configuration, while initialize_project_skills fills only a skills folder without content and
 * commits the result. create_project_structure builds on the first and adds the source folder and
 * a README. Copying comes before rendering, and rendering before the commit, since each step works
 * on what the one before left on disk. Exceptions from rendering or git are logged and do not fail
 * the call.
 */
#include "backend/workspace/skills_deployer.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/workspace/ecosystem/agent_resources.h"
#include "backend/workspace/ecosystem/sync.h"
#include "backend/utils/child_process.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/subprocess_utils.h"
#include "backend/utils/tree_copy.h"
#include "backend/utils/project_system_files.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

const NamedLogger skills_deployer_log{"skills_deployer"};

std::vector<fs::path> skills_deployer_folders(const fs::path& source) {
  std::vector<fs::path> folders;
  // This form of the iterator throws when the source can't be read, so such an error reaches the
  // caller instead of looking like an empty source.
  for (const auto& entry : fs::directory_iterator(source)) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the copy order and the reported name lists the
  // same from run to run.
  std::sort(folders.begin(), folders.end());
  return folders;
}

// The error_code overload makes an unreadable entry count as "no SKILL.md" instead of throwing.
bool skills_deployer_has_skill_md(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "SKILL.md", ec);
}

// Replaces the folder of the same name in `skills_dir` with a whole copy of `folder`.
void skills_deployer_copy(const fs::path& folder, const SystemPath& skills_dir) {
  const SystemPath target = skills_dir.child(folder.filename().string());
  // The old folder goes first so that files the source no longer has can't linger beside the new
  // ones.
  system_files::remove_all(target);
  system_files::copy_tree_in(folder, target, {.follow_links = true});
}

// Renders the skills only; instructions and MCP settings are switched off. A failed render leaves
// a warning, and the deployment around it still answers success.
void skills_deployer_render(const fs::path& project_dir) {
  try {
    sync_project_artifacts(project_dir, "skills_deploy", {.instructions = false, .skills = true, .mcp = false});
  } catch (const std::exception& e) {
    skills_deployer_log()->warn("[Skills] 多平台同步失败: {}", e.what());
  }
}

// The last line gets its line end too, and an empty entry becomes a blank line: {"# a", "", "b"}
// gives "# a\n\nb\n".
std::string skills_deployer_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Runs one git command in the project folder; false when it could not run or timed out.
bool skills_deployer_git(const fs::path& project_dir, std::vector<std::string> argv) {
  try {
    CommandResult r = run_command(argv, subprocess_options({.cwd = project_dir, .timeout = kSkillsGitTimeout}));
    if (r.timed_out) {
      skills_deployer_log()->debug("[Skills] Git commit 跳过: git {} 超时", argv.size() > 1 ? argv[1] : "");
      return false;
    }
    // The exit status is not looked at: true means only that git ran to its end in time.
    return true;
  } catch (const std::exception& e) {
    skills_deployer_log()->debug("[Skills] Git commit 跳过: {}", e.what());
    return false;
  }
}

}  // namespace

std::optional<fs::path> _resolve_skills_source() { return builtin_skills_source(); }

void customize_skills_for_project(const SystemPath& skills_dir, const std::string& project_name,
                                  const std::string& project_type, const ojson& tech_stack) {
  const std::vector<std::string> lines{
      "# 项目上下文", "", "## 项目信息", "",
      "- 项目名称: " + project_name,
      "- 项目类型: " + project_type,
      "- 技术栈: " + dump_pretty(tech_stack),
      "", "## 目录结构", "",
      "- `.kelvory/` - 任务管理和配置",
      "- `.product-manager/` - 产品管理工作空间",
      "- `src/` - 源代码目录",
      "", "## 注意事项", "",
      "所有 skills 在执行时都应该参考这个项目上下文。"};
  // This is a plain file beside the skill folders, so it is not one of the names reported as
  // deployed.
  system_files::write(skills_dir.child("project-context.md"), skills_deployer_lines(lines));
}

ojson deploy_skills_to_project(const fs::path& project_dir, const std::string& project_name,
                               const std::string& project_type, const ojson* tech_stack) {
  // A null pointer and a JSON null both become {}, so the context file and config.json show an
  // empty object, not null.
  const ojson stack = tech_stack && !tech_stack->is_null() ? *tech_stack : ojson::object();
  const SystemPath skills_dir = SystemPath::folder(project_dir, ".claude", "skills");
  system_files::create_directories(skills_dir);

  ojson deployed = ojson::array();
  // Without a source the deployment goes on with an empty skill list, unlike
  // initialize_project_skills, which answers failure.
  if (auto source = _resolve_skills_source()) {
    for (const auto& folder : skills_deployer_folders(*source)) {
      // A folder without SKILL.md is neither copied nor listed here.
      if (!skills_deployer_has_skill_md(folder)) continue;
      skills_deployer_copy(folder, skills_dir);
      deployed.push_back(folder.filename().string());
    }
  }
  customize_skills_for_project(skills_dir, project_name, project_type, stack);

  ojson config = ojson::object();
  config["project_name"] = project_name;
  config["project_type"] = project_type;
  config["tech_stack"] = stack;
  config["created_at"] = nullptr;
  config["skills"] = deployed;
  system_files::write(SystemPath::data(project_dir, "config.json"), dump_pretty(config));

  skills_deployer_render(project_dir);

  system_files::write(SystemPath::folder(project_dir, ".product-manager", "README.md"),
                    skills_deployer_lines({"# " + project_name + " - 产品管理工作空间", "",
                                           "这个目录用于存放产品相关的文档、需求、设计等。", "", "## 目录结构", "",
                                           "- requirements/ - 需求文档", "- designs/ - 设计文档",
                                           "- meetings/ - 会议记录"}));

  // No branch answers failure: an error that is not swallowed on the way leaves as an exception
  // before this point.
  return ojson{{"success", true},
               {"project_path", project_dir.string()},
               {"skills_deployed", deployed},
               {"config_created", true}};
}

ojson initialize_project_skills(const fs::path& project_dir) {
  const SystemPath skills_dir = SystemPath::folder(project_dir, ".claude", "skills");
  // Skills already in place are left alone, so a repeated call does not overwrite them, render or
  // commit again.
  if (system_files::is_directory(skills_dir) && !system_files::list(skills_dir, 1).empty()) {
    return ojson{{"success", true}, {"skills_copied", ojson::array()}, {"skipped", true}};
  }
  auto source = _resolve_skills_source();
  // Checked before the folder is created, so this outcome adds nothing to the project. "skipped"
  // false tells it apart from the case above.
  if (!source) return ojson{{"success", false}, {"skills_copied", ojson::array()}, {"skipped", false}};

  system_files::create_directories(skills_dir);
  ojson copied = ojson::array();
  for (const auto& folder : skills_deployer_folders(*source)) {
    // Every folder is copied, also one without SKILL.md, but only real skills are reported: 5
    // folders of which 4 hold SKILL.md give 5 copies and a count of 4.
    skills_deployer_copy(folder, skills_dir);
    if (skills_deployer_has_skill_md(folder)) copied.push_back(folder.filename().string());
  }
  skills_deployer_log()->info("[Skills] 已部署 {} 个 skills 到项目: {}", copied.size(), project_dir.string());

  skills_deployer_render(project_dir);
  // Comes after the render so that the commit can include what it wrote under the skills folders.
  // A git failure does not change the answer.
  _git_commit_skills(project_dir);
  return ojson{{"success", true}, {"skills_copied", copied}, {"skipped", false}};
}

ojson create_project_structure(const fs::path& project_dir, const std::string& project_name,
                               const std::string& project_type, const ojson* tech_stack) {
  fs::create_directories(project_dir);
  ojson result = deploy_skills_to_project(project_dir, project_name, project_type, tech_stack);
  fs::create_directories(project_dir / "src");
  std::vector<std::string> lines{"# " + project_name, "", "项目类型: " + project_type, "", "## 开发指南", "",
                                 "这个项目使用 Quorvanel 管理。", "", "### 可用的 CLI Skills", ""};
  // Lists the names just deployed; with none, the heading stays without entries.
  for (const auto& name : result["skills_deployed"]) lines.push_back("- " + name.get<std::string>());
  write_file_atomic(project_dir / "README.md", skills_deployer_lines(lines));
  return result;
}

void _git_commit_skills(const fs::path& project_dir) {
  // Only folders that exist: a pathspec that matches nothing makes git add refuse the others.
  std::vector<std::string> paths;
  // With only .claude/skills and .gemini/skills present, the command becomes: git add --
  // .claude/skills/ .gemini/skills/
  for (const char* folder : {".claude", ".agents", ".gemini"}) {
    if (system_files::is_directory(SystemPath::folder(project_dir, folder, "skills")))
      paths.push_back(std::string(folder) + "/skills/");
  }
  if (paths.empty()) return;
  std::vector<std::string> add{"git", "add", "--"};
  add.insert(add.end(), paths.begin(), paths.end());
  // An add that timed out or could not start ends the work here, without a commit.
  if (!skills_deployer_git(project_dir, add)) return;
  // Naming the paths again limits the commit to them: changes the user has staged elsewhere stay
  // staged and out of it.
  std::vector<std::string> commit{"git", "commit", "-m", kSkillsCommitMessage, "--"};
  commit.insert(commit.end(), paths.begin(), paths.end());
  skills_deployer_git(project_dir, commit);
}

}  // namespace quorvanel
