#include "backend/chat/window_documents_routes.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/http/json_reader.h"
#include "backend/http/query_reader.h"
#include "backend/chat/chat_execution_service.h"
#include "backend/chat/window_document_execution.h"
#include "backend/chat/window_document_service.h"
#include "backend/foundation/stores/project_data.h"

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

constexpr size_t kExecuteBodyLimit = 256 * 1024;

// `related_issue_ids` as texts: a list of texts or numbers, blanks dropped.
void read_related_issue_ids(http::JsonReader& r, std::vector<std::string>& out) {
  oj ids = oj::array();
  r.optional("related_issue_ids", ids);
  if (!ids.is_array()) return r.invalid("related_issue_ids", "list_type", "Input should be a valid list");
  for (const auto& id : ids)
    if (!id.is_string() && !id.is_number())
      return r.invalid("related_issue_ids", "string_type", "Input should be a valid string");
  out = issue_id_texts(ids);
}

struct ExecuteBody {
  WindowDocumentExecuteRequest request;
  void read(http::JsonReader& r) {
    r.required("module", request.module);
    r.required("window_id", request.window_id);
    r.required("doc_path", request.doc_path);
    r.optional("plan_id", request.plan_id);
    r.optional("target_queue", request.target_queue);
    r.optional("execution_mode", request.execution_mode);
    read_related_issue_ids(r, request.related_issue_ids);
    oj source = oj::object();
    r.optional("deliberation_source", source);
    if (!source.is_object()) return r.invalid("deliberation_source", "dict_type", "Input should be a valid dictionary");
    request.deliberation_source = std::move(source);
  }
};

struct EnqueueBody {
  WindowTaskIntakeRequest request;
  void read(http::JsonReader& r) {
    r.required("module", request.module);
    r.optional("window_id", request.window_id);
    r.optional("doc_path", request.doc_path);
    r.optional("plan_id", request.plan_id);
    r.optional("source_message_id", request.source_message_id);
    r.optional("content", request.content);
    r.optional("target_queue", request.target_queue);
    read_related_issue_ids(r, request.related_issue_ids);
  }
};

fs::path window_documents_project_dir(const http::Request& req) {
  return project_data::project_path_or_not_found(req.path_param("project_id"));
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
  r.post("/{project_id}/window-documents/execute", [](http::Request& req) -> http::Task<http::Response> {
    auto lookup = [&req] { return window_documents_project_dir(req); };
    const fs::path project_dir = co_await http::run_blocking(lookup);
    auto body = req.json_as<ExecuteBody>();
    oj answer = co_await execute_window_document(req.path_param("project_id"), project_dir, std::move(body.request));
    co_return http::Response::ordered_json(answer);
  }, operate).body_limit(kExecuteBodyLimit);
  r.post("/{project_id}/window-documents/enqueue-tasks", [](http::Request& req) -> http::Task<http::Response> {
    auto lookup = [&req] { return window_documents_project_dir(req); };
    const fs::path project_dir = co_await http::run_blocking(lookup);
    auto body = req.json_as<EnqueueBody>();
    oj answer =
        co_await enqueue_window_document_tasks(req.path_param("project_id"), project_dir, std::move(body.request));
    co_return http::Response::ordered_json(answer);
  }, operate).body_limit(kExecuteBodyLimit);
  r.post("/{project_id}/window-documents/validation/manual-accept", [](http::Request& req) {
    const fs::path project_dir = window_documents_project_dir(req);
    const auto body = req.json_as<ManualAcceptBody>();
    return http::Response::ordered_json(manual_accept_window_validation(project_dir, body.task_file, body.task_ids));
  }, operate).body_limit(kManualAcceptBodyLimit);
  return r;
}

}  // namespace quorvanel
