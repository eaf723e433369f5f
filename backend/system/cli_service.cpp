#include "backend/system/cli_service.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "backend/foundation/stores/project_data.h"
#include "backend/utils/cli_path_finder.h"
#include "backend/utils/json_io.h"

namespace quorvanel::cli_service {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

ojson cli_tool_status(const std::optional<std::string>& path) {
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
  if (!record) return {{"error", "项目不存在"}};
  const std::string working_dir = text_field(*record, "path");
  const fs::path skills_dir = fs::path(working_dir) / ".claude" / "skills";
  ojson skills = ojson::array();
  std::error_code ec;
  if (!working_dir.empty() && fs::is_directory(skills_dir, ec)) {
    for (const auto& entry : fs::directory_iterator(skills_dir, ec)) {
      std::error_code type_ec;
      if (entry.is_directory(type_ec) && fs::is_regular_file(entry.path() / "SKILL.md", type_ec))
        skills.push_back(entry.path().filename().string());
    }
  }
  auto deployed = record->find("skills_deployed");
  return {{"working_dir", working_dir},
          {"skills_dir", skills_dir.string()},
          {"skills", std::move(skills)},
          {"skills_deployed", deployed != record->end() && json_truthy(*deployed)},
          {"clis", agent_tools_status()}};
}

}  // namespace quorvanel::cli_service
