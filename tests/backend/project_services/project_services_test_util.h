// tests/backend/project_services/project_services_test_util.h: what the project services
// tests share: a server with the four project routers, JSON requests to it, and the
// registry as written.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "backend/foundation/stores/project_data.h"
#include "backend/http/app.h"
#include "backend/project_services/project_config_routes.h"
#include "backend/project_services/project_control_routes.h"
#include "backend/project_services/project_creation_routes.h"
#include "backend/project_services/project_query_routes.h"
#include "tests/support/app_server.h"
#include "tests/support/http_client.h"

namespace qvtest {

// The creation, control, query and settings routes on a server of their own (no mount guards).
class ProjectRoutesServer {
 public:
  ProjectRoutesServer() {
    app_.include_router(quorvanel::project_config_routes());
    app_.include_router(quorvanel::project_control_routes());
    app_.include_router(quorvanel::project_query_routes());
    app_.include_router(quorvanel::project_creation_routes());
    server_ = std::make_unique<AppServer>(app_);
  }
  int port() const { return server_->port(); }
  HttpResponse call(const std::string& method, const std::string& target, const nlohmann::ordered_json& body = nullptr) const {
    return http_request(port(), method, target, {{"Content-Type", "application/json"}}, body.is_null() ? "" : body.dump());
  }
  // The JSON answer of a request answered 200.
  nlohmann::ordered_json json(const std::string& method, const std::string& target,
                              const nlohmann::ordered_json& body = nullptr) const {
    HttpResponse r = call(method, target, body);
    if (r.status != 200) return {{"http_status", r.status}, {"body", r.body}};
    return nlohmann::ordered_json::parse(r.body);
  }

 private:
  quorvanel::http::App app_;
  std::unique_ptr<AppServer> server_;
};

inline nlohmann::ordered_json registry() { return quorvanel::project_data::load_projects(); }

inline void register_project(const std::string& id, const nlohmann::ordered_json& record) {
  quorvanel::project_data::modify_projects([&](nlohmann::ordered_json& projects) {
    projects[id] = record;
    return true;
  });
}

}  // namespace qvtest
