#include "backend/bridge/bridge_document_routes.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "backend/bridge/bridge_project_lookup.h"
#include "backend/files/document_registry_service.h"
#include "backend/files/document_routes.h"
#include "backend/foundation/requests/auth.h"
#include "backend/http/query_reader.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/path_within.h"
#include "backend/utils/utf8.h"

namespace quorvanel::bridge {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

struct UpdateDocumentRequest {
  nlohmann::json updates;
  void read(http::JsonReader& r) {
    r.required("updates", updates);
    if (r.has("updates") && !updates.is_object())
      r.invalid("updates", "dict_type", "Input should be a valid dictionary");
  }
};

bool is_markdown_name(const fs::path& file) {
  const std::string name = file.filename().string();
  auto ends_with = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return ends_with(".md") || ends_with(".mdx");
}

http::Response bridge_document_preview(const std::string& project_id, const std::string& doc_id) {
  const fs::path project_dir = bridge_project_dir(project_id);
  auto doc = document_registry_service().get_document(project_id, doc_id);
  if (!doc) throw http::HttpError(404, "Document " + doc_id + " not found");
  oj out = oj::object();
  const std::string rel = text_field(*doc, "path");
  if (rel.empty()) {
    out["content"] = "";
    out["format"] = "unknown";
    out["document"] = *doc;
    return http::Response::ordered_json(out);
  }
  const fs::path file = project_dir / rel;
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    out["content"] = "";
    out["format"] = "not_found";
    out["document"] = *doc;
    return http::Response::ordered_json(out);
  }
  const fs::path real_file = fs::weakly_canonical(file, ec);
  const fs::path real_root = ec ? fs::path() : fs::weakly_canonical(project_dir, ec);
  if (ec || !path_is_within(real_root, real_file)) throw http::HttpError(403, "Path traversal detected");
  bool truncated = false;
  int err = 0;
  auto bytes = read_file_prefix(real_file, DOCUMENT_PREVIEW_MAX_BYTES, &truncated, &err);
  if (!bytes) throw http::HttpError(500, std::string("Failed to read document: ") + std::strerror(err));
  out["content"] = to_valid_utf8(*bytes);
  out["format"] = is_markdown_name(real_file) ? "markdown" : "text";
  out["document"] = *doc;
  if (truncated) out["truncated"] = true;
  return http::Response::ordered_json(out);
}

}  // namespace

http::Router bridge_document_routes() {
  http::Router r;
  const std::vector<http::Guard> read = {auth::RequireVideruToken("read")};
  const std::vector<http::Guard> operate = {auth::RequireVideruToken("operate")};

  r.post("/scan", [](http::Request& req) {
    const std::string project_id = req.path_param("project_id");
    const fs::path dir = bridge_project_dir(project_id);
    return http::Response::ordered_json(document_registry_service().scan(dir, project_id));
  }, operate);

  r.get("", [](http::Request& req) {
    const std::string project_id = req.path_param("project_id");
    const fs::path dir = bridge_project_dir(project_id);
    registry_db::ListFilter filter;
    filter.category = req.query_param("category").value_or("");
    return http::Response::ordered_json(document_registry_service().list_documents(dir, project_id, filter));
  }, read);

  r.get("/search", [](http::Request& req) {
    http::QueryReader q(req);
    const std::string text = q.text("q").value_or("");
    const int limit = q.integer("limit", 20, 1, 100);
    q.check();
    return http::Response::ordered_json(
        document_registry_service().search_documents(req.path_param("project_id"), text, limit));
  }, read);

  r.get("/{doc_id}/preview", [](http::Request& req) {
    return bridge_document_preview(req.path_param("project_id"), req.path_param("doc_id"));
  }, read);

  r.patch("/{doc_id}", [](http::Request& req) {
    const auto body = req.json_as<UpdateDocumentRequest>();
    auto row = document_registry_service().update_document(req.path_param("project_id"), req.path_param("doc_id"),
                                                           body.updates);
    return http::Response::ordered_json(row ? *row : oj(nullptr));
  }, operate);

  r.del("/{doc_id}", [](http::Request& req) {
    const std::string project_id = req.path_param("project_id");
    const fs::path dir = bridge_project_dir(project_id);
    return http::Response::ordered_json(
        document_registry_service().delete_document(project_id, req.path_param("doc_id"), dir, true));
  }, {auth::RequireVideruToken("dangerous")});

  return r;
}

}  // namespace quorvanel::bridge
