#include "backend/project_services/project_folders.h"

#include <vector>

#include "backend/foundation/settings/config.h"
#include "backend/utils/paths.h"

namespace quorvanel {

bool project_name_is_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

std::filesystem::path resolved_folder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(expand_user(path), ec);
  if (ec) abs = expand_user(path);
  std::filesystem::path canonical = std::filesystem::weakly_canonical(abs, ec);
  return (ec ? abs : canonical).lexically_normal();
}

bool folder_is_within(const std::filesystem::path& child, const std::filesystem::path& parent) {
  auto c = resolved_folder(child);
  auto p = resolved_folder(parent);
  auto ci = c.begin();
  for (auto pi = p.begin(); pi != p.end(); ++pi, ++ci) {
    if (pi->empty()) continue;  // the trailing separator of "/a/b/"
    if (ci == c.end() || *ci != *pi) return false;
  }
  return true;
}

std::optional<std::filesystem::path> child_project_folder(const std::filesystem::path& parent, std::string_view name) {
  if (!project_name_is_component(name)) return std::nullopt;
  std::filesystem::path folder = expand_user(parent) / std::string(name);
  if (!folder_is_within(folder, parent) || resolved_folder(folder) == resolved_folder(parent)) return std::nullopt;
  return folder;
}

std::optional<std::string> protected_folder_reason(const std::filesystem::path& folder) {
  const std::filesystem::path target = resolved_folder(folder);
  std::vector<std::pair<std::filesystem::path, const char*>> kept = {
      {std::filesystem::path("/"), "根目录"},
      {home_dir(), "用户主目录"},
      {data_dir(), "数据目录"},
      {config().projects_dir(), "项目根目录"}};
  for (const auto& [path, label] : kept) {
    if (path.empty()) continue;
    // The folder is one of them, or holds one of them.
    if (folder_is_within(path, target)) return std::string("拒绝删除") + label + ": " + target.string();
  }
  return std::nullopt;
}

}  // namespace quorvanel
