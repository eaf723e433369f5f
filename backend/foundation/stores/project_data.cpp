#include "backend/foundation/stores/project_data.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "backend/utils/logger_config.h"
#include "backend/foundation/stores/task_lists.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"
#include "backend/utils/paths.h"
#include "backend/utils/utf8.h"

namespace quorvanel::project_data {
namespace {

using nlohmann::ordered_json;

ordered_json load_unlocked() {
  auto path = projects_file();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return ordered_json::object();
  auto text = read_text_file(path);
  if (!text) throw RegistryLoadError("无法读取 " + path.string());
  require_utf8(*text, path);
  ordered_json doc;
  try {
    doc = parse_ordered_json_or_throw(*text);
  } catch (const ordered_json::parse_error& e) {
    throw RegistryLoadError(path.string() + ": " + e.what());
  }
  if (!doc.is_object()) throw RegistryLoadError(path.string() + ": 顶层不是 JSON 对象");
  return doc;
}

void save_unlocked(const ordered_json& projects) {
  write_file_atomic(projects_file(), dump_pretty(projects));
}

}  // namespace

std::filesystem::path projects_file() { return data_dir() / "projects.json"; }

std::unique_ptr<ScopedFileLock> lock_registry() {
  return std::make_unique<ScopedFileLock>(lock_path_for(projects_file()), REGISTRY_LOCK_TIMEOUT);
}

ordered_json load_projects() { return load_unlocked(); }

void save_projects(const ordered_json& projects) {
  auto lock = lock_registry();
  save_unlocked(projects);
}

std::optional<ordered_json> get_project(std::string_view project_id) {
  ordered_json projects = load_projects();
  auto it = projects.find(std::string(project_id));
  if (it == projects.end()) return std::nullopt;
  return *it;
}

std::string project_path_or_not_found(std::string_view project_id) {
  std::optional<ordered_json> record = get_project(project_id);
  if (!record) throw NotFoundError("项目不存在");
  return text_field(*record, "path");
}

std::optional<std::string> find_project_id(const std::filesystem::path& project_dir) {
  auto resolved = [](const std::filesystem::path& p) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    auto canonical = std::filesystem::weakly_canonical(ec ? p : abs, ec);
    return ec ? abs.lexically_normal() : canonical;
  };
  const auto wanted = resolved(project_dir);
  const ordered_json projects = load_projects();
  for (auto it = projects.begin(); it != projects.end(); ++it) {
    auto path = it.value().is_object() ? it.value().find("path") : it.value().end();
    if (path == it.value().end() || !path->is_string() || path->get_ref<const std::string&>().empty()) continue;
    if (resolved(path->get<std::string>()) == wanted) return it.key();
  }
  return std::nullopt;
}

void update_project(std::string_view project_id, const ordered_json& fields) {
  auto lock = lock_registry();
  ordered_json projects = load_unlocked();
  auto it = projects.find(std::string(project_id));
  if (it == projects.end()) return;
  if (!it->is_object()) *it = ordered_json::object();
  if (fields.is_object())
    for (auto f = fields.begin(); f != fields.end(); ++f) (*it)[f.key()] = f.value();
  save_unlocked(projects);
}

bool modify_projects(const std::function<bool(ordered_json& projects)>& change) {
  auto lock = lock_registry();
  ordered_json projects = load_unlocked();
  if (!change(projects)) return false;
  save_unlocked(projects);
  return true;
}

void cleanup_stale_status() {
  auto lock = lock_registry();
  auto log = get_logger("project_data");
  ordered_json projects = load_unlocked();
  bool registry_changed = false;
  for (auto it = projects.begin(); it != projects.end(); ++it) {
    ordered_json& record = *it;
    if (!record.is_object()) continue;
    if (record.contains("status")) {
      record.erase("status");
      registry_changed = true;
    }
    try {
      auto path_it = record.find("path");
      if (path_it == record.end() || !path_it->is_string()) continue;
      auto feature_file = task_lists::list_path(path_it->get<std::string>(), task_lists::TaskList::feature);
      std::error_code ec;
      if (!std::filesystem::exists(feature_file, ec)) continue;
      task_lists::modify_list(feature_file, [](ordered_json& tasks) {
        bool changed = false;
        for (auto& task : tasks) {
          auto status = task.find("status");
          if (status != task.end() && status->is_string() && status->get<std::string>() == "in_progress") {
            *status = "pending";
            changed = true;
          }
        }
        return changed;
      });
    } catch (const std::exception& e) {
      log->warn("清理项目 {} feature 状态失败: {}", it.key(), e.what());
    }
  }
  if (registry_changed) save_unlocked(projects);
}

}  // namespace quorvanel::project_data
