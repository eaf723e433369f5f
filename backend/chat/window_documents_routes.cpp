#include "backend/chat/window_documents_routes.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/http/json_reader.h"
#include "backend/http/query_reader.h"
#include "backend/chat/window_document_service.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/json_io.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

constexpr size_t kManualAcceptBodyLimit = 256 * 1024;

struct ManualAcceptBody {
  std::string task_file = "chat-execute-task-list.json";
  std::vector<oj> task_ids;
  void read(http::JsonReader& r) {
    r.optional("task_file", task_file);
    oj ids = oj::array();
    r.optional("task_ids", ids);
    if (!ids.is_array()) {
      r.invalid("task_ids", "list_type", "Input should be a valid list");
      return;
    }
    for (const auto& id : ids) {
      if (!id.is_string() && !id.is_number()) {
        r.invalid("task_ids", "string_type", "Input should be a valid string or integer");
        return;
      }
      task_ids.push_back(id);
    }
  }
};

fs::path window_documents_project_dir(const http::Request& req) {
  auto record = project_data::get_project(req.path_param("project_id"));
  if (!record) throw NotFoundError("项目不存在");
  return fs::path(text_field(*record, "path"));
}

}  // namespace

http::Router window_documents_routes() {
  http::Router r("/api/projects");
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};

  r.get("/{project_id}/window-documents", [](http::Request& req) {
    http::QueryReader q(req);
    const std::string module = q.required_text("module", 1);
    const std::string window_id = q.required_text("window_id", 1);
    q.check();
    const fs::path project_dir = window_documents_project_dir(req);
    oj documents = list_window_documents(project_dir, module, window_id);
    const size_t total = documents.size();
    return http::Response::ordered_json(oj{{"documents", std::move(documents)}, {"total", total}});
  });
  r.post("/{project_id}/window-documents/validation/manual-accept", [](http::Request& req) {
    const fs::path project_dir = window_documents_project_dir(req);
    const auto body = req.json_as<ManualAcceptBody>();
    return http::Response::ordered_json(manual_accept_window_validation(project_dir, body.task_file, body.task_ids));
  }, operate).body_limit(kManualAcceptBodyLimit);
  return r;
}

}  // namespace quorvanel
