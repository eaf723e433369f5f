#include "backend/project_services/requirement_routes.h"

#include <nlohmann/json.hpp>

#include "backend/http/multipart.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/project_services/requirement_intake.h"
#include "backend/utils/utf8.h"

namespace quorvanel {
namespace {

using nlohmann::ordered_json;
namespace intake = project_creation_service;

// The form of both requirement routes: the required text and every file of "files".
struct RequirementForm {
  std::string requirement;
  std::vector<intake::IncomingFile> files;
};

RequirementForm read_requirement_form(const http::Request& req) {
  const http::Form form = http::parse_form(req);
  std::optional<std::string> requirement = form.field("requirement");
  if (!requirement)
    throw http::HttpError::with_json(
        422, nlohmann::json::array(
                 {{{"type", "missing"}, {"loc", {"body", "requirement"}}, {"msg", "Field required"}, {"input", nullptr}}}));
  RequirementForm out{*requirement, {}};
  for (const http::UploadedFile* f : form.file_all("files"))
    out.files.push_back({f->filename.empty() ? std::nullopt : std::optional<std::string>(f->filename), f->content_type,
                         f->data});
  return out;
}

// The file's bytes as UTF-8 text, bytes that start no valid sequence dropped.
std::string decoded_text(const std::string& data) {
  if (is_valid_utf8(data)) return data;
  std::string text = to_valid_utf8(data);
  const std::string replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, replacement.size(), replacement) == 0) {
      at += replacement.size();
      continue;
    }
    out.push_back(text[at++]);
  }
  return out;
}

http::Response answer(const ordered_json& body) { return http::Response::ordered_json(body); }

}  // namespace

void add_requirement_routes(http::Router& r) {
  r.post("/{project_id}/add-requirement", [](http::Request& req) -> http::Task<http::Response> {
    const std::string project_id = req.path_param("project_id");
    RequirementForm form = read_requirement_form(req);
    ordered_json uploaded = co_await intake::store_uploads(project_id, std::move(form.files));
    co_return answer(co_await intake::add_requirement(project_id, form.requirement, uploaded));
  }).body_limit(intake::MAX_REQUIREMENT_UPLOAD_BYTES);
  r.post("/{project_id}/add-requirement-task", [](http::Request& req) -> http::Task<http::Response> {
    const std::string project_id = req.path_param("project_id");
    RequirementForm form = read_requirement_form(req);
    co_return answer(co_await intake::start_add_requirement_task(project_id, form.requirement, std::move(form.files)));
  }).body_limit(intake::MAX_REQUIREMENT_UPLOAD_BYTES);
  r.post("/{project_id}/chat", [](http::Request& req) -> http::Task<http::Response> {
    const std::string project_id = req.path_param("project_id");
    std::string message;
    ordered_json files = ordered_json::array();
    if (req.header("content-type").find("multipart/form-data") != std::string::npos) {
      const http::Form form = http::parse_form(req);
      message = form.field("message").value_or("");
      for (const http::UploadedFile* f : form.file_all("files"))
        files.push_back({{"name", f->filename}, {"content", decoded_text(f->data)}});
    } else if (!req.body.empty()) {
      const nlohmann::json body = req.json();
      if (body.is_object() && body.contains("message") && body["message"].is_string())
        message = body["message"].get<std::string>();
    }
    if (message.empty()) co_return answer({{"success", false}, {"error", intake::CHAT_MESSAGE_EMPTY_MESSAGE}});
    std::optional<ordered_json> given;
    if (!files.empty()) given = files;
    co_return answer(co_await intake::project_chat(project_id, message, given));
  }).body_limit(intake::MAX_REQUIREMENT_UPLOAD_BYTES);
}

}  // namespace quorvanel
