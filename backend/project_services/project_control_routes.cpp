#include "backend/project_services/project_control_routes.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/http/json_reader.h"
#include "backend/http/query_reader.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/project_services/project_control_service.h"
#include "backend/utils/json_io.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
namespace control = project_control_service;

struct RenameBody {
  std::string name;
  void read(http::JsonReader& r) { r.required("name", name); }
};
struct MoveBody {
  std::string target_dir;
  void read(http::JsonReader& r) { r.required("target_dir", target_dir); }
};
struct RelinkBody {
  std::string new_path;
  void read(http::JsonReader& r) { r.required("new_path", new_path); }
};
struct ReallocateBody {
  std::optional<std::map<std::string, int>> ports;
  void read(http::JsonReader& r) {
    ordered_json given;
    r.optional("ports", given);
    if (given.is_null()) return;
    if (!given.is_object()) return r.invalid("ports", "dict_type", "Input should be a valid dictionary");
    std::map<std::string, int> read_ports;
    for (auto it = given.begin(); it != given.end(); ++it) {
      if (!it.value().is_number_integer()) return r.invalid("ports", "int_type", "Input should be a valid integer");
      read_ports[it.key()] = it.value().get<int>();
    }
    ports = std::move(read_ports);
  }
};

http::Response control_answer(const ordered_json& body) { return http::Response::ordered_json(body); }

std::string sse_message(const ordered_json& message) {
  return "data: " + dump_compact(message) + "\n\n";
}

}  // namespace

http::Router project_control_routes() {
  http::Router r("/api/projects");
  const std::vector<http::Guard> dangerous = {auth::RequireVideruTokenOrLocalOnly("dangerous")};

  r.post("/{project_id}/pause", [](http::Request& req) -> http::Task<http::Response> {
    co_return control_answer(co_await control::pause(req.path_param("project_id")));
  });
  r.post("/{project_id}/stop", [](http::Request& req) -> http::Task<http::Response> {
    co_return control_answer(co_await control::stop(req.path_param("project_id")));
  });
  r.post("/{project_id}/delete", [](http::Request& req) -> http::Task<http::Response> {
    http::QueryReader query(req);
    const bool delete_files = query.boolean("delete_files", false);
    query.check();
    co_return control_answer(co_await control::delete_project(req.path_param("project_id"), delete_files));
  }, dangerous);
  r.post("/{project_id}/restart", [](http::Request& req) -> http::Task<http::Response> {
    co_return control_answer(co_await control::restart(req.path_param("project_id")));
  });
  r.post("/{project_id}/resume", [](http::Request& req) -> http::Task<http::Response> {
    co_return control_answer(co_await control::resume(req.path_param("project_id")));
  });
  r.post("/{project_id}/ports/reconcile", [](http::Request& req) {
    return control_answer(control::reconcile_ports(req.path_param("project_id")));
  });
  r.post("/{project_id}/ports/reallocate", [](http::Request& req) {
    ReallocateBody body;
    if (!req.body.empty()) body = req.json_as<ReallocateBody>();
    return control_answer(control::reallocate_ports(req.path_param("project_id"), body.ports));
  });
  r.post("/{project_id}/rename", [](http::Request& req) {
    auto body = req.json_as<RenameBody>();
    return control_answer(control::rename(req.path_param("project_id"), body.name));
  });
  r.post("/{project_id}/move", [](http::Request& req) {
    auto body = req.json_as<MoveBody>();
    const std::string project_id = req.path_param("project_id");
    return http::Response::stream("text/event-stream", [project_id, body](http::StreamWriter& w) {
      bool reading = true;
      control::move_stream(project_id, body.target_dir, [&](const ordered_json& message) {
        if (reading) reading = w.write(sse_message(message));
        return reading;
      });
    });
  }, dangerous);
  r.post("/{project_id}/relink", [](http::Request& req) {
    auto body = req.json_as<RelinkBody>();
    return control_answer(control::relink(req.path_param("project_id"), body.new_path));
  }, dangerous);
  return r;
}

}  // namespace quorvanel
