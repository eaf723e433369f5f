/*
 * Puts the desktop actions and the dependency checks behind HTTP routes. The desktop actions carry
 * the operate guard and pass the body on to system_service, which decides whether a path or link
 * may be opened and reports refusals as data. The dependency checks call functions found in
 * SystemHooks at request time, so the routes can be added before those hooks are set. Only
 * open-path uses the project id of its body.
 */
#include "backend/system/os_integration_routes.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/foundation/requests/auth.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/http/json_reader.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/system/os_integration_service.h"
#include "backend/system/system_hooks.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"

namespace quorvanel {
namespace {

struct OsPathBody {
  std::string path;
  std::optional<std::string> project_id;
  void read(http::JsonReader& r) {
    r.required("path", path);
    r.optional("project_id", project_id);
  }
};

struct OsTargetBody {
  std::string target;
  void read(http::JsonReader& r) { r.required("target", target); }
};

// A relative path joined to the folder of the project it names; as given otherwise.
std::string project_joined_path(const OsPathBody& body) {
  // An absolute path wins over the project id. For a project in /home/u/app, the path "src/a.cpp"
  // becomes /home/u/app/src/a.cpp.
  if (!body.project_id || body.path.starts_with("/")) return body.path;
  std::optional<nlohmann::ordered_json> record;
  // A store that throws is treated like an unknown project: the path goes back unjoined, and the
  // open-path handler answers 400 if it is relative.
  try {
    record = project_data::get_project(*body.project_id);
  } catch (const std::exception&) {
  }
  const std::string root = record ? text_field(*record, "path") : std::string();
  if (root.empty()) {
    get_logger("system_service")->warn("open-path: 未找到项目 {} 的路径，按原样使用 {}", *body.project_id, body.path);
    return body.path;
  }
  return (std::filesystem::path(root) / body.path).string();
}

http::Response runtime_check_answer(bool quick, bool force) {
  const SystemHooks& hooks = system_hooks();
  // Only the hook this request needs is tested, so one check can work while the other is not
  // wired. `force` has no effect on the quick check.
  if (quick ? !hooks.runtime_check_quick : !hooks.runtime_check)
    throw http::HttpError(503, "依赖检查不可用");
  return http::Response::ordered_json(quick ? hooks.runtime_check_quick() : hooks.runtime_check(force));
}

}  // namespace

void add_os_integration_routes(http::Router& r) {
  const auto operate = [] { return std::vector<http::Guard>{auth::RequireVideruTokenOrLocalOnly("operate")}; };
  r.get("/api/select-folder", [](http::Request&) { return http::Response::ordered_json(system_service::select_folder()); },
        operate());
  r.post("/api/open-in-vscode", [](http::Request& req) {
    const auto body = req.json_as<OsPathBody>();
    return http::Response::ordered_json(system_service::open_in_vscode(body.path));
  }, operate());
  r.post("/api/open-external", [](http::Request& req) {
    const auto body = req.json_as<OsTargetBody>();
    return http::Response::ordered_json(system_service::open_external(body.target));
  }, operate());
  r.post("/api/open-path", [](http::Request& req) {
    const auto body = req.json_as<OsPathBody>();
    const std::string path = project_joined_path(body);
    // A relative path without its project would be taken against the server's own folder.
    if (!std::filesystem::path(path).is_absolute())
      throw http::HttpError(400, "path 必须是绝对路径，或属于已登记的项目");
    auto log = get_logger("system_service");
    log->info("open-path 请求: path={} project_id={}", path, body.project_id.value_or(""));
    nlohmann::ordered_json result = system_service::open_path(path);
    log->info("open-path 结果: {}", result.dump());
    return http::Response::ordered_json(std::move(result));
  }, operate());
  // Both prefixes get the same three routes. The retry runs the full check like the plain GET, but
  // with `force` set.
  for (const std::string prefix : {"/api", "/api/system"}) {
    r.get(prefix + "/runtime-check", [](http::Request&) { return runtime_check_answer(false, false); });
    r.get(prefix + "/runtime-check/quick", [](http::Request&) { return runtime_check_answer(true, false); });
    r.post(prefix + "/runtime-check/retry", [](http::Request&) { return runtime_check_answer(false, true); });
  }
}

}  // namespace quorvanel
