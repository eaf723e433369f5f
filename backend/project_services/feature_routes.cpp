#include "backend/project_services/feature_routes.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "backend/foundation/requests/auth.h"
#include "backend/http/json_reader.h"
#include "backend/http/multipart.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/project_services/feature_service.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
namespace features = feature_service;

struct InsertBody {
  std::string position;
  std::string description;
  void read(http::JsonReader& r) {
    r.required("position", position);
    r.required("description", description);
  }
};

// The integer path parameter `feature_id`; 422 otherwise.
int64_t feature_id_param(const http::Request& req) {
  const std::string& text = req.path_param("feature_id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    throw http::HttpError::with_ordered_json(
        422, ordered_json::array({{{"type", "int_parsing"}, {"loc", {"path", "feature_id"}},
                                   {"msg", "Input should be a valid integer, unable to parse string as an integer"},
                                   {"input", text}}}));
  return id;
}

// A required form field; 422 when absent.
std::string form_field(const http::Request& req, const char* name) {
  std::optional<std::string> value = http::parse_form(req).field(name);
  if (!value)
    throw http::HttpError::with_ordered_json(
        422, ordered_json::array({{{"type", "missing"}, {"loc", {"body", name}}, {"msg", "Field required"}, {"input", nullptr}}}));
  return *value;
}

http::Response feature_answer(const ordered_json& body) { return http::Response::ordered_json(body); }

}  // namespace

http::Router feature_routes() {
  http::Router r("/api/projects");
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};

  r.post("/{project_id}/feature/{feature_id}/update-description", [](http::Request& req) {
    const int64_t id = feature_id_param(req);
    return feature_answer(features::update_description(req.path_param("project_id"), id, form_field(req, "description")));
  }, operate);
  r.post("/{project_id}/feature/{feature_id}/complete", [](http::Request& req) {
    return feature_answer(features::mark_complete(req.path_param("project_id"), feature_id_param(req)));
  }, operate);
  r.patch("/{project_id}/feature/{feature_id}/milestone", [](http::Request& req) {
    const int64_t id = feature_id_param(req);
    return feature_answer(
        features::update_milestone_domain(req.path_param("project_id"), id, form_field(req, "milestone_domain")));
  }, operate);
  r.get("/{project_id}/features", [](http::Request& req) {
    return feature_answer(features::get_features(req.path_param("project_id")));
  });
  r.del("/{project_id}/feature/{feature_id}", [](http::Request& req) {
    return feature_answer(features::delete_feature(req.path_param("project_id"), feature_id_param(req)));
  }, operate);
  r.post("/{project_id}/feature/{feature_id}/insert", [](http::Request& req) {
    const int64_t id = feature_id_param(req);
    auto body = req.json_as<InsertBody>();
    return feature_answer(features::insert_feature(req.path_param("project_id"), id, body.position, body.description));
  }, operate);
  return r;
}

}  // namespace quorvanel
