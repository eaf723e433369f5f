#include "backend/project_services/project_config_routes.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/http/json_reader.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/project_services/project_config_service.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
namespace settings = project_config_service;

struct MilestoneResumeBody {
  std::optional<std::string> milestone_domain;
  void read(http::JsonReader& r) { r.optional("milestone_domain", milestone_domain); }
};

// The body as a JSON object, keys in their given order; 422 otherwise.
ordered_json changes_object(const http::Request& req) {
  ordered_json changes;
  http::JsonReader::read_body(req.body, [&changes](http::JsonReader& r) { r.read(changes); });
  if (!changes.is_object())
    throw http::HttpError::with_ordered_json(
        422, ordered_json::array({{{"type", "dict_type"}, {"loc", {"body"}}, {"msg", "Input should be a valid dictionary"},
                                   {"input", changes}}}));
  return changes;
}

}  // namespace

http::Router project_config_routes() {
  http::Router r("/api/projects");
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};

  r.get("/{project_id}/config", [](http::Request& req) {
    return http::Response::ordered_json(settings::get_config(req.path_param("project_id")));
  });
  r.post("/{project_id}/config", [](http::Request& req) {
    const ordered_json changes = changes_object(req);
    return http::Response::ordered_json(settings::update_config(req.path_param("project_id"), changes));
  }, operate);
  r.post("/{project_id}/milestone/resume", [](http::Request& req) {
    MilestoneResumeBody body;
    if (!req.body.empty()) body = req.json_as<MilestoneResumeBody>();
    return http::Response::ordered_json(settings::resume_milestone(req.path_param("project_id"), body.milestone_domain));
  }, operate);
  return r;
}

}  // namespace quorvanel
