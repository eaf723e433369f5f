/*
 * Turns HTTP requests on a project's documents into calls on the shared document registry service
 * and its results into JSON answers or typed errors. Handlers that need the project folder resolve
 * it through project_data first, so an unknown project fails before the service is asked. Patch
 * bodies go through DocumentPatch, which keeps track of which fields the client sent and hands
 * only those to update_document. Preview is the one route here that opens a document's file
 * itself: it takes the stored row, resolves its path inside the project and reads a bounded
 * prefix. No state is kept between requests in this code.
 */
#include "backend/files/document_routes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/http/query_reader.h"
#include "backend/files/document_registry_service.h"
#include "backend/foundation/stores/project_data.h"
#include "backend/utils/error_kinds.h"
#include "backend/utils/fs_util.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/safe_path.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

const NamedLogger document_routes_log{"document_routes"};

// ---- bodies ----

struct DocumentPatch {
  std::optional<bool> include_in_codegen;
  std::optional<std::string> status;
  std::string title;  // a title can't be null (the column holds text)
  std::optional<std::string> subcategory;
  // An empty optional alone cannot tell an absent field from an explicit null, so these flags
  // record presence. {"status": null} sets has_status and leaves status empty, which updates()
  // writes as null; {} leaves the flag false and the stored status untouched.
  bool has_include = false, has_status = false, has_title = false, has_subcategory = false;

  void read(http::JsonReader& r) {
    has_include = r.has("include_in_codegen");
    has_status = r.has("status");
    has_title = r.has("title");
    has_subcategory = r.has("subcategory");
    r.optional("include_in_codegen", include_in_codegen);
    r.optional("status", status);
    r.optional("title", title);
    r.optional("subcategory", subcategory);
  }

  // Only what the client put into the body, `subcategory` when the route takes it.
  nlohmann::json updates(bool with_subcategory) const {
    // Starts as an object, so a body with none of the known fields gives {} and both patch routes
    // can test it with empty().
    nlohmann::json u = nlohmann::json::object();
    if (has_include) u["include_in_codegen"] = json_or_null<nlohmann::json>(include_in_codegen);
    if (has_status) u["status"] = json_or_null<nlohmann::json>(status);
    if (has_title) u["title"] = title;
    if (with_subcategory && has_subcategory) u["subcategory"] = json_or_null<nlohmann::json>(subcategory);
    return u;
  }
};

// The patch reads from the same reader as the id, so its fields sit beside the id and not in a
// nested object: {"id": "a", "title": "T"}.
struct BatchItem {
  std::string id;
  DocumentPatch patch;
  void read(http::JsonReader& r) {
    r.required("id", id);
    patch.read(r);
  }
};

struct BatchPatch {
  std::vector<BatchItem> updates;
  void read(http::JsonReader& r) { r.required("updates", updates); }
};

// ---- helpers ----

// The folder of a registered project; 404 "项目不存在" otherwise.
fs::path project_dir_of(const std::string& project_id) {
  return fs::path(project_data::project_path_or_not_found(project_id));
}

// An absent category or subcategory becomes the empty text, while an absent flag stays unset,
// which is distinct from false.
registry_db::ListFilter list_filter(http::QueryReader& q) {
  registry_db::ListFilter f;
  f.category = q.text("category").value_or("");
  f.subcategory = q.text("subcategory").value_or("");
  f.include_in_codegen = q.boolean("include_in_codegen");
  f.mentionable = q.boolean("mentionable");
  return f;
}

// A prefix of UTF-8 text cut at `max` bytes, without the partial character at its end.
std::string_view without_partial_tail(std::string_view text) {
  // A UTF-8 character has at most four bytes, so its lead byte is among the last four. For text
  // ending in E4 B8, the step back=1 sees a continuation byte and goes on; back=2 finds E4, which
  // announces 3 bytes, and as 3 > 2 both bytes are dropped. A complete character at the end has
  // len equal to back and is kept.
  for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return len > back ? text.substr(0, text.size() - back) : text;
  }
  // Reached for empty text, or when only continuation bytes were found; there is no lead byte to
  // cut at, so the text stays as it is.
  return text;
}

http::Response preview(const std::string& project_id, const std::string& doc_id) {
  const fs::path project_dir = project_dir_of(project_id);
  auto doc = document_registry_service().get_document(project_id, doc_id);
  if (!doc) throw NotFoundError("文档不存在");
  const std::string format = text_field(*doc, "format", "binary");
  oj out = oj::object();
  if (format == "binary") {
    out["content"] = nullptr;
    // Non-const operator[] yields null for a missing key too, so a row without a format is
    // reported as "binary" and no null reaches the client.
    out["format"] = (*doc)["format"].is_null() ? oj("binary") : (*doc)["format"];
    out["message"] = "二进制文件不支持预览";
    return http::Response::ordered_json(out);
  }
  fs::path target;
  try {
    // The path comes from the stored row, so it is resolved against the project folder before any
    // file access; one that leads outside is answered as invalid input.
    target = safe_resolve(project_dir, text_field(*doc, "path"));
  } catch (const UnsafePathError&) {
    throw InvalidInputError("路径不合法");
  }
  struct stat st{};
  // get_document does no rescan, so a row can outlive its file; that case ends here as not found.
  // The regular-file test also keeps folders and pipes from being opened.
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw NotFoundError("文件不存在");
  bool truncated = false;
  int err = 0;
  auto bytes = read_file_prefix(target, DOCUMENT_PREVIEW_MAX_BYTES, &truncated, &err);
  if (!bytes) throw http::HttpError(500, std::string("读取文件失败: ") + std::strerror(err));
  // Only a truncated read can have split a character at the limit, so a file read whole keeps its
  // last bytes for to_valid_utf8 to handle.
  out["content"] = to_valid_utf8(truncated ? without_partial_tail(*bytes) : std::string_view(*bytes));
  out["format"] = format;
  if (truncated) out["truncated"] = true;
  return http::Response::ordered_json(out);
}

}  // namespace

http::Router document_routes() {
  http::Router r("/api/projects");
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};

  r.post("/{project_id}/documents/scan", [](http::Request& req) {
    const std::string project_id = req.path_param("project_id");
    const fs::path project_dir = project_dir_of(project_id);
    // The project lookup stands outside the try, so an unknown project is still an error. A failed
    // scan is answered with the same count fields at zero plus ok false; those zeros describe this
    // attempt, not the rows still stored.
    try {
      return http::Response::ordered_json(document_registry_service().scan(project_dir, project_id));
    } catch (const std::exception& e) {
      document_routes_log()->warn("文档扫描失败，使用现有索引: {}", e.what());
      oj out = oj::object();
      out["ok"] = false;
      out["error"] = std::string("文档扫描失败: ") + e.what();
      out["added"] = 0;
      out["updated"] = 0;
      out["removed"] = 0;
      out["total"] = 0;
      return http::Response::ordered_json(out);
    }
  }, operate);

  r.get("/{project_id}/documents/codegen-inputs", [](http::Request& req) {
    const std::string project_id = req.path_param("project_id");
    // Called only for its exception: the folder is not needed, but an unknown project must be
    // refused instead of getting an inputs answer.
    project_dir_of(project_id);
    return http::Response::ordered_json(document_registry_service().get_codegen_inputs(project_id));
  });

  r.get("/{project_id}/documents/search", [](http::Request& req) {
    http::QueryReader q(req);
    const std::string text = q.required_text("q", 1);
    const std::optional<bool> mentionable = q.boolean("mentionable");
    // The limit is always passed on explicitly, so the service's own default of 20 does not apply
    // to this route.
    const int limit = q.integer("limit", 10, 1, 50);
    q.check();
    const std::string project_id = req.path_param("project_id");
    const fs::path project_dir = project_dir_of(project_id);
    return http::Response::ordered_json(
        document_registry_service().search_documents(project_id, text, limit, mentionable, project_dir));
  });

  r.get("/{project_id}/documents", [](http::Request& req) {
    http::QueryReader q(req);
    const registry_db::ListFilter filter = list_filter(q);
    q.check();
    const std::string project_id = req.path_param("project_id");
    const fs::path project_dir = project_dir_of(project_id);
    return http::Response::ordered_json(document_registry_service().list_documents(project_dir, project_id, filter));
  });

  r.patch("/{project_id}/documents/batch", [](http::Request& req) {
    const auto body = req.json_as<BatchPatch>();
    const std::string project_id = req.path_param("project_id");
    oj documents = oj::array();
    for (const auto& item : body.updates) {
      // Passing false leaves subcategory out, so an item holding just an id and a subcategory
      // yields {} and is skipped.
      nlohmann::json updates = item.patch.updates(false);
      if (updates.empty()) continue;
      // Each item is a separate update. An id without a row adds nothing and does not stop the
      // rest: three items with one unknown id answer updated 2 and two documents.
      if (auto row = document_registry_service().update_document(project_id, item.id, updates))
        documents.push_back(std::move(*row));
    }
    oj out = oj::object();
    // The size must be taken before the next statement moves the array away.
    out["updated"] = documents.size();
    out["documents"] = std::move(documents);
    return http::Response::ordered_json(out);
  }, operate);

  r.get("/{project_id}/documents/{doc_id}", [](http::Request& req) {
    auto doc = document_registry_service().get_document(req.path_param("project_id"), req.path_param("doc_id"));
    if (!doc) throw NotFoundError("文档不存在");
    return http::Response::ordered_json(*doc);
  });

  r.get("/{project_id}/documents/{doc_id}/preview", [](http::Request& req) {
    return preview(req.path_param("project_id"), req.path_param("doc_id"));
  });

  r.patch("/{project_id}/documents/{doc_id}", [](http::Request& req) {
    const auto body = req.json_as<DocumentPatch>();
    nlohmann::json updates = body.updates(true);
    // With the empty case refused here, and every key that updates() writes being one
    // update_document accepts, a missing row below can only mean that the document does not exist.
    if (updates.empty()) throw InvalidInputError("无更新字段");
    auto row = document_registry_service().update_document(req.path_param("project_id"), req.path_param("doc_id"),
                                                           updates);
    if (!row) throw NotFoundError("文档不存在");
    return http::Response::ordered_json(*row);
  }, operate);

  r.del("/{project_id}/documents/{doc_id}", [](http::Request& req) {
    const std::string project_id = req.path_param("project_id");
    const fs::path project_dir = project_dir_of(project_id);
    oj result = document_registry_service().delete_document(project_id, req.path_param("doc_id"), project_dir, true);
    // The service reports refusals as a result and not by throwing. Each one, an unknown document
    // included, becomes invalid input carrying the service's own text, with a generic text when
    // that is empty.
    if (!result.value("ok", false)) {
      std::string error = text_field(result, "error");
      throw InvalidInputError(error.empty() ? "删除失败" : error);
    }
    return http::Response::ordered_json(result);
  }, operate);

  return r;
}

}  // namespace quorvanel
