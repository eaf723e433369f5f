/*
 * Matches owner text first against the project id and then against a fixed list of folder-based
 * names; the record form only extracts the text and defers to the string form.
 */
#include "backend/foundation/ports/port_owner.h"

#include <nlohmann/json.hpp>

namespace quorvanel {

bool is_project_owner(const std::string& owner, const std::optional<std::string>& project_id,
                      const std::optional<std::string>& folder) {
  if (owner.empty()) return false;
  if (project_id && !project_id->empty()) {
    if (owner == *project_id) return true;
    // The dash and at least one character after it are required: id "p1" claims "p1-redis", but
    // neither "p10-redis" nor "p1-".
    if (owner.size() > project_id->size() + 1 && owner.compare(0, project_id->size(), *project_id) == 0 &&
        owner[project_id->size()] == '-')
      return true;
  }
  if (folder && !folder->empty()) {
    for (const char* svc : {"frontend", "backend", "database", "redis", "db"})
      if (owner == *folder + "-" + svc) return true;
  }
  return false;
}

bool port_record_owned_by(const nlohmann::ordered_json& record, const std::optional<std::string>& project_id,
                          const std::optional<std::string>& project_dir_name) {
  if (!record.is_object()) return false;
  auto it = record.find("project_id");
  if (it == record.end() || !it->is_string()) return false;
  return is_project_owner(it->get<std::string>(), project_id, project_dir_name);
}

}  // namespace quorvanel
