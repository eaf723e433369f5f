#include "backend/bridge/bridge_project_lookup.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/stores/project_data.h"
#include "backend/http/response.h"
#include "backend/utils/json_io.h"

namespace quorvanel::bridge {

std::filesystem::path bridge_project_dir(std::string_view project_id) {
  auto record = project_data::get_project(project_id);
  if (!record) throw http::HttpError(404, "Project " + std::string(project_id) + " not found");
  return std::filesystem::path(text_field(*record, "path"));
}

}  // namespace quorvanel::bridge
