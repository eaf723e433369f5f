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

// Parses the body on the worker pool (a form may be tens of MiB; a spooled one is read from its
// file, its files written to files of their own) and lets the request's copy of it go;
// HttpError 400/415 for a malformed body or another content type.
http::Task<http::Form> read_form(http::Request& req) {
  auto parse = [&req] { return http::parse_form(req); };
  http::Form form = co_await http::run_blocking(parse);
  std::string().swap(req.body);
  co_return form;
}

// The files of the field "files", their bytes (or spool files) moved out of the form.
std::vector<intake::IncomingFile> form_files(http::Form& form) {
  std::vector<intake::IncomingFile> out;
  for (http::UploadedFile& f : form.files) {
    if (f.field_name != "files") continue;
    out.push_back({f.filename.empty() ? std::nullopt : std::optional<std::string>(f.filename), f.content_type,
                   std::move(f.data), std::move(f.spooled)});
  }
  return out;
}

http::Task<RequirementForm> read_requirement_form(http::Request& req) {
  http::Form form = co_await read_form(req);
  std::optional<std::string> requirement = form.field("requirement");
  if (!requirement)
    throw http::HttpError::with_json(
        422, nlohmann::json::array(
                 {{{"type", "missing"}, {"loc", {"body", "requirement"}}, {"msg", "Field required"}, {"input", nullptr}}}));
  co_return RequirementForm{std::move(*requirement), form_files(form)};
}

// The file's bytes as UTF-8 text, bytes that start no valid sequence dropped (a U+FFFD the file
// itself holds stays).
std::string decoded_text(const std::string& data) {
  if (is_valid_utf8(data)) return data;
  const std::string_view bytes(data);
  std::string out;
  out.reserve(data.size());
  for (size_t at = 0; at < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length > 0 && at + length <= bytes.size() && is_valid_utf8(bytes.substr(at, length))) {
      out.append(bytes.substr(at, length));
      at += length;
    } else {
      ++at;
    }
  }
  return out;
}

// The chat's message and its files {name, content}: a multipart form (field "message", files
// "files") or JSON {message}; a missing message is empty.
struct ChatBody {
  std::string message;
  ordered_json files = ordered_json::array();
};

// Worker pool: the body may be tens of MiB.
ChatBody read_chat_body(const http::Request& req) {
  ChatBody out;
  if (req.header("content-type").find("multipart/form-data") != std::string::npos) {
    http::Form form = http::parse_form(req);
    out.message = form.field("message").value_or("");
    for (intake::IncomingFile& f : form_files(form))
      out.files.push_back({{"name", f.filename.value_or("")}, {"content", decoded_text(f.data)}});
  } else if (!req.body.empty()) {
    const nlohmann::json body = req.json();
    if (body.is_object() && body.contains("message") && body["message"].is_string())
      out.message = body["message"].get<std::string>();
  }
  return out;
}

http::Response requirement_answer(const ordered_json& body) { return http::Response::ordered_json(body); }

}  // namespace

void add_requirement_routes(http::Router& r) {
  r.post("/{project_id}/add-requirement", [](http::Request& req) -> http::Task<http::Response> {
    const std::string project_id = req.path_param("project_id");
    RequirementForm form = co_await read_requirement_form(req);
    ordered_json uploaded = co_await intake::store_uploads(project_id, std::move(form.files));
    co_return requirement_answer(co_await intake::add_requirement(project_id, form.requirement, uploaded));
  }).body_limit(intake::MAX_REQUIREMENT_UPLOAD_BYTES).spool_body();
  r.post("/{project_id}/add-requirement-task", [](http::Request& req) -> http::Task<http::Response> {
    const std::string project_id = req.path_param("project_id");
    RequirementForm form = co_await read_requirement_form(req);
    co_return requirement_answer(
        co_await intake::start_add_requirement_task(project_id, form.requirement, std::move(form.files)));
  }).body_limit(intake::MAX_REQUIREMENT_UPLOAD_BYTES).spool_body();
  r.post("/{project_id}/chat", [](http::Request& req) -> http::Task<http::Response> {
    const std::string project_id = req.path_param("project_id");
    auto read = [&req] { return read_chat_body(req); };
    ChatBody chat = co_await http::run_blocking(read);
    std::string().swap(req.body);
    if (chat.message.empty())
      co_return requirement_answer({{"success", false}, {"error", intake::CHAT_MESSAGE_EMPTY_MESSAGE}});
    std::optional<ordered_json> given;
    if (!chat.files.empty()) given = std::move(chat.files);
    co_return requirement_answer(co_await intake::project_chat(project_id, chat.message, given));
  }).body_limit(intake::MAX_REQUIREMENT_UPLOAD_BYTES);
}

}  // namespace quorvanel
