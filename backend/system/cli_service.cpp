/*
 * Gathers a project's agent setup from three sources: the project record, the skills folder on
 * disk and a lookup of the installed tools. get_cli_status combines them and includes
 * agent_tools_status, which needs no project. Nothing is cached, so each call repeats the lookups.
 */
#include "backend/system/cli_service.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "backend/foundation/stores/project_data.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/project_system_files.h"
#include "backend/utils/json_io.h"

namespace quorvanel::cli_service {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

ojson cli_tool_status(const std::optional<std::string>& path) {
  // All three keys are present in either case, so a client can read them without testing for
  // absence.
  if (!path) return {{"installed", false}, {"path", nullptr}, {"version", nullptr}};
  std::optional<std::string> version = get_cli_version(*path);
  return {{"installed", true}, {"path", *path}, {"version", json_or_null<ojson>(version)}};
}

}  // namespace

ojson agent_tools_status() {
  return {{"claude", cli_tool_status(find_claude_cli())},
          {"codex", cli_tool_status(find_codex_cli())},
          {"gemini", cli_tool_status(find_gemini_cli())}};
}

ojson get_cli_status(std::string_view project_id) {
  std::optional<ojson> record = project_data::get_project(project_id);
  // Returned as a value, not thrown, which is why the route answers 200 here.
  if (!record) return {{"error", "项目不存在"}};
  const std::string working_dir = text_field(*record, "path");
  ojson skills = ojson::array();
  std::string skills_dir;
  if (!working_dir.empty()) {
    const SystemPath dir = SystemPath::folder(working_dir, ".claude", "skills");
    skills_dir = dir.display();
    for (const auto& entry : system_files::list(dir))
      if (system_files::is_directory(entry.path) && system_files::is_regular_file(entry.path.child("SKILL.md")))
        skills.push_back(entry.name);
  } else {
    skills_dir = ".claude/skills";  // a record without a folder: the name alone, as before
  }
  // The flag may be missing from the record, so the iterator is tested before its value is used.
  auto deployed = record->find("skills_deployed");
  return {{"working_dir", working_dir},
          {"skills_dir", skills_dir},
          {"skills", std::move(skills)},
          {"skills_deployed", deployed != record->end() && json_truthy(*deployed)},
          {"clis", agent_tools_status()}};
}

}  // namespace quorvanel::cli_service
