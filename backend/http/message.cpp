// Headers, requests, responses, HTTP errors and the URL helpers.
#include <algorithm>
#include <cctype>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "backend/http/headers.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/http/task.h"
#include "backend/utils/text_util.h"

namespace quorvanel::http {
namespace {

// The cast matters: std::tolower is undefined for negative values other than EOF, which a plain
// char above 127 can be.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Gives 0 to 15, or -1 for anything that is not a hex digit; url_decode relies on the -1 to leave
// a malformed escape alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes both json and ordered_json. The replace handler turns invalid UTF-8 into U+FFFD, where the
// default handler would throw while a response is being built.
std::string dump_compact(const auto& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// ---- Headers ----

std::optional<std::string> Headers::find(std::string_view name) const {
  // The first match in insertion order wins, whatever its letter case.
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// The fallback stands in for an absent field only; a field present with an empty value gives the
// empty string.
std::string Headers::get(std::string_view name, std::string_view fallback) const {
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) return v;
  return std::string(fallback);
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return iequals(f.first, name); });
}

// The first match keeps its place and the spelling of its name, and later duplicates go. With A:1,
// B:2, a:3, set("a", "9") leaves A:9, B:2.
void Headers::set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return iequals(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  auto first = it - fields_.begin();
  // Starts one past the updated field, which would otherwise match the name and be erased too.
  fields_.erase(std::remove_if(fields_.begin() + first + 1, fields_.end(),
                               [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
}

// Appends even when the name exists, so fields that may repeat, such as Set-Cookie, keep each
// value; use set() to replace.
void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
}

// ---- URL helpers ----

std::string url_decode(std::string_view text, bool plus_as_space) {
  // Decoding never lengthens the text, so one reservation is enough.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: "%41" passes with i = 0 (2 < 3), while "%4" is copied
    // through as it stands.
    if (c == '%' && i + 2 < text.size()) {
      int h = hex_value(text[i + 1]);
      int l = hex_value(text[i + 2]);
      if (h >= 0 && l >= 0) {
        // For "%2F" this is 2 * 16 + 15 = 47, the slash.
        out.push_back(static_cast<char>(h * 16 + l));
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
        continue;
      }
    }
    // Malformed escapes end up here too, so "%zz" stays "%zz". An escaped plus (%2B) was pushed
    // above and is never turned into a space.
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string url_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a UTF-8 character of two bytes becomes two escapes: C3 A9 gives
  // "%C3%A9". The unsigned type keeps the isalnum call defined and c >> 4 within the 16 digits of
  // kHex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Keeps order and duplicates and skips empty parts: "a=1&&b&c=x=y" gives (a, 1), (b, empty), (c,
// x=y).
std::vector<std::pair<std::string, std::string>> parse_query_string(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    // The last part runs to the end; pos then becomes size + 1, which ends the loop.
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(pos, amp - pos);
    if (!part.empty()) {
      // Splitting comes before decoding, so an escaped & or = inside a name or value stays data.
      // Only the first = separates.
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) out.emplace_back(url_decode(part, true), "");
      else out.emplace_back(url_decode(part.substr(0, eq), true), url_decode(part.substr(eq + 1), true));
    }
    pos = amp + 1;
  }
  return out;
}

// ---- Request ----

std::optional<std::string> Request::query_param(std::string_view name) const {
  // Unlike header names, parameter names are compared with their case; the first of several wins.
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

std::string Request::header(std::string_view name, std::string_view fallback) const {
  return headers.get(name, fallback);
}

// The reference points into path_params, so it must not outlive the request.
const std::string& Request::path_param(const std::string& name) const {
  return path_params.at(name);
}

nlohmann::json Request::json() const {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    // Turns a parse failure, an empty body included, into an HTTP error with status 422.
    throw HttpError(422, "JSON decode error");
  }
}

bool Request::client_disconnected() const {
  // Without a flow the client counts as connected. Relaxed order suffices for reading the flag
  // alone, but it makes no other data written by the setter visible.
  return flow && flow->client_gone.load(std::memory_order_relaxed);
}

// ---- Response ----

Response Response::json(const nlohmann::json& value, int status) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = dump_compact(value);
  return r;
}

// Keeps the keys in insertion order, whereas nlohmann::json sorts them by default.
Response Response::ordered_json(const nlohmann::ordered_json& value, int status) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = dump_compact(value);
  return r;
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

// Sets neither a body nor a content-type.
Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::file(std::filesystem::path path, std::string content_type) {
  Response r;
  r.kind = Kind::file;
  // An empty content_type means choosing by extension. This must come before the path is moved
  // from below.
  r.headers.set("content-type", content_type.empty() ? mime_type_for(path) : std::move(content_type));
  r.file_path = std::move(path);
  return r;
}

Response Response::stream(std::string content_type, StreamProducer producer) {
  Response r;
  r.kind = Kind::stream;
  r.headers.set("content-type", std::move(content_type));
  // Held by shared_ptr, so copies of the Response share one producer.
  r.producer = std::make_shared<StreamProducer>(bind_context(std::move(producer)));
  return r;
}

// ---- HttpError ----

HttpError::HttpError(int status, std::string detail, Headers headers)
    : std::runtime_error(detail.empty() ? std::string(status_reason(status)) : detail),
      status_(status),
      detail_json_(dump_compact(nlohmann::json(detail.empty() ? std::string(status_reason(status)) : detail))),
      headers_(std::move(headers)) {}

// Carries structured detail: for {"code":1} what() is that compact text and the response body is
// {"detail":{"code":1}}.
HttpError HttpError::with_json(int status, const nlohmann::json& detail, Headers headers) {
  HttpError e(status, detail.is_string() ? detail.get<std::string>() : dump_compact(detail),
              std::move(headers));
  // Overwrites what the constructor stored, which for an object would be its text encoded again as
  // a JSON string. An empty string also stays empty here, though what() falls back to the status
  // reason.
  e.detail_json_ = dump_compact(detail);
  return e;
}

Response HttpError::to_response() const {
  Response r;
  r.status = status_;
  r.headers = headers_;
  // Set after the headers are copied, so it replaces any content-type the error carried.
  r.headers.set("content-type", "application/json");
  // detail_json_ is already serialized JSON, so it is joined in without further quoting.
  r.body = "{\"detail\":" + detail_json_ + "}";
  return r;
}

// The views refer to string literals and stay valid. An unlisted status gives an empty view, so an
// HttpError with such a status and no detail has an empty message.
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
    default: return "";
  }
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
  // Only the last extension counts: "a.tar.gz" gives ".gz", hence application/gzip. A name like
  // ".html" has no extension for std::filesystem and falls to the default.
  std::string ext = path.extension().string();
  // The table's keys are lower case, so "PHOTO.JPG" is found only after this.
  std::transform(ext.begin(), ext.end(), ext.begin(), lower);
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace quorvanel::http
