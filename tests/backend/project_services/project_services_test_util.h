// tests/backend/project_services/project_services_test_util.h: what the project services
// tests share: the shipped application's server, JSON requests to it, and the registry as
// written.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "backend/foundation/stores/project_data.h"
#include "tests/support/http_client.h"
#include "tests/support/shipped_app.h"

namespace qvtest {

// The creation, control, query and settings routes, served by the application as it ships.
class ProjectRoutesServer {
 public:
  // `adjust`: as ShippedServer's (run once start-up has wired the process-wide objects).
  explicit ProjectRoutesServer(const std::function<void(quorvanel::http::App&)>& adjust = {}) : server_(adjust) {}
  int port() const { return server_.port(); }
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
  ShippedServer server_;
};

inline nlohmann::ordered_json registry() { return quorvanel::project_data::load_projects(); }

inline void register_project(const std::string& id, const nlohmann::ordered_json& record) {
  quorvanel::project_data::modify_projects([&](nlohmann::ordered_json& projects) {
    projects[id] = record;
    return true;
  });
}

}  // namespace qvtest
