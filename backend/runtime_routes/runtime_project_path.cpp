#include "backend/runtime_routes/runtime_project_path.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "backend/http/response.h"
#include "backend/runtime_routes/runtime_socket_vocabulary.h"
#include "backend/utils/json_io.h"
#include "backend/utils/path_within.h"

namespace quorvanel {

http::Task<std::string> resolve_runtime_project_path(std::string project_id, std::optional<std::string> given,
                                                     RuntimePathRule rule) {
  namespace fs = std::filesystem;
  // A relative path would be taken against the server's own folder.
  if (given && !given->empty() && !fs::path(*given).is_absolute())
    throw http::HttpError(400, std::string(RELATIVE_PROJECT_PATH_MESSAGE));
  auto lookup = [project_id]() -> std::string {
    if (project_id.empty()) return {};
    std::optional<nlohmann::ordered_json> record = get_project_by_id(project_id);
    return record ? text_field(*record, "path") : std::string();
  };
  const std::string registered = co_await http::run_blocking(lookup);
  const bool asked = given && !given->empty();
  if (registered.empty()) {
    if (rule == RuntimePathRule::registered_only) throw http::HttpError(404, std::string(UNREGISTERED_PROJECT_MESSAGE));
    if (!asked) throw http::HttpError(400, "project_path 未提供且无法从 project_id 解析");
    co_return *given;
  }
  if (!asked) co_return registered;
  std::optional<fs::path> inside = resolved_inside(registered, *given);
  if (!inside) throw http::HttpError(403, "project_path 必须位于项目目录内");
  co_return inside->string();
}

std::optional<std::filesystem::path> resolved_inside(const std::filesystem::path& root,
                                                     const std::filesystem::path& asked) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root_resolved = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return std::nullopt;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(asked, ec), ec);
  if (ec || !path_is_within(root_resolved, resolved)) return std::nullopt;
  return resolved;
}

}  // namespace quorvanel
