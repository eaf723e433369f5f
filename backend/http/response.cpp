#include "backend/utils/text_util.h"
#include "backend/http/response.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/http/url.h"
#include "backend/utils/json_io.h"
#include "backend/utils/project_folders.h"
#include "backend/utils/trace_context.h"
#include "backend/utils/utf8.h"

namespace quorvanel::http {
namespace {

Response compact_json_response(const auto& value, int status) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = dump_compact(value);
  return r;
}

// The text of an error's detail: a string as it is, anything else as compact JSON.
std::string error_detail_text(const auto& detail) {
  return detail.is_string() ? detail.template get<std::string>() : dump_compact(detail);
}

}  // namespace

// ---- Response ----

Response Response::json(const nlohmann::json& value, int status) { return compact_json_response(value, status); }

Response Response::ordered_json(const nlohmann::ordered_json& value, int status) {
  return compact_json_response(value, status);
}

Response Response::text(std::string text, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  r.body = std::move(text);
  return r;
}

Response Response::html(std::string html, int status) {
  return text(std::move(html), status, "text/html; charset=utf-8");
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::file(std::filesystem::path path, std::string content_type) {
  Response r;
  r.kind = Kind::file;
  r.headers.set("content-type", content_type.empty() ? mime_type_for(path) : std::move(content_type));
  r.file_path = std::move(path);
  return r;
}

Response Response::stream(std::string content_type, StreamProducer producer) {
  Response r;
  r.kind = Kind::stream;
  r.headers.set("content-type", std::move(content_type));
  r.producer = std::make_shared<StreamProducer>(bind_context(std::move(producer)));
  return r;
}

// ---- HttpError ----

namespace {

// The status and text an HttpError answers. A 500 made while a ProjectFolderOutsideError is
// being handled (a route's catch-all: `catch (const std::exception& e) { throw HttpError(500,
// e.what()); }`) is that refusal's 409, the text kept (the refusal's own when none was given): a
// project's link that leads out is never passed off as a failure of the server.
std::pair<int, std::string> http_error_answer(int status, const std::string& detail) {
  if (status == 500) {
    if (const std::exception_ptr handled = std::current_exception()) {
      try {
        std::rethrow_exception(handled);
      } catch (const ProjectFolderOutsideError& conflict) {
        return {status_for(conflict.kind()), detail.empty() ? std::string(conflict.what()) : detail};
      } catch (...) {
      }
    }
  }
  return {status, detail.empty() ? std::string(status_reason(status)) : detail};
}

}  // namespace

HttpError::HttpError(int status, std::string detail, Headers headers)
    : std::runtime_error(http_error_answer(status, detail).second),
      status_(http_error_answer(status, detail).first),
      detail_json_(dump_compact(nlohmann::json(std::string(what())))),
      headers_(std::move(headers)) {}

HttpError HttpError::with_json(int status, const nlohmann::json& detail, Headers headers) {
  HttpError e(status, error_detail_text(detail), std::move(headers));
  e.detail_json_ = dump_compact(detail);
  return e;
}

HttpError HttpError::with_ordered_json(int status, const nlohmann::ordered_json& detail, Headers headers) {
  HttpError e(status, error_detail_text(detail), std::move(headers));
  e.detail_json_ = dump_compact(detail);
  return e;
}

HttpError HttpError::from(const ServiceError& error) { return HttpError(status_for(error.kind()), error.what()); }

int status_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::not_found: return 404;
    case ErrorKind::invalid_input: return 400;
    case ErrorKind::conflict: return 409;
    case ErrorKind::permission: return 403;
    case ErrorKind::unavailable: return 503;
    case ErrorKind::upstream_timeout: return 504;
  }
  return 500;
}

Response HttpError::to_response() const {
  Response r;
  r.status = status_;
  r.headers = headers_;
  r.headers.set("content-type", "application/json");
  r.body = "{\"detail\":" + detail_json_ + "}";
  return r;
}

std::string_view status_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 499: return "Client Closed Request";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

std::string attachment_disposition(std::string_view filename) {
  std::string stand_in;
  for (char32_t cp : utf8_decode(filename)) {
    const bool plain = cp >= 0x20 && cp < 0x7f && cp != '"' && cp != '\\';
    stand_in += plain ? static_cast<char>(cp) : '_';
  }
  return "attachment; filename=\"" + stand_in + "\"; filename*=UTF-8''" + url_encode(filename);
}

std::string mime_type_for(const std::filesystem::path& path) {
  static const std::unordered_map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},          {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"}, {".csv", "text/csv; charset=utf-8"},
      {".xml", "application/xml"},           {".yaml", "application/yaml"},
      {".yml", "application/yaml"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".avif", "image/avif"},
      {".bmp", "image/bmp"},                 {".ico", "image/x-icon"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                  {".otf", "font/otf"},
      {".wasm", "application/wasm"},         {".pdf", "application/pdf"},
      {".zip", "application/zip"},           {".gz", "application/gzip"},
      {".tar", "application/x-tar"},         {".mp4", "video/mp4"},
      {".webm", "video/webm"},               {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},                 {".ogg", "audio/ogg"},
  };
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace quorvanel::http
