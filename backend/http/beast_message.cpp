#include "backend/http/detail/beast_message.h"

#include "backend/http/request.h"

namespace quorvanel::http::detail {

std::string_view target_path_and_query(std::string_view t) {
  // Absolute form ("http://host/path"): keep the path.
  if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0) {
    size_t slash = t.find('/', t.find("//") + 2);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return t;
}

std::string_view target_path(std::string_view target) {
  std::string_view t = target_path_and_query(target);
  return t.substr(0, t.find('?'));
}

std::unique_ptr<Request> make_request(bhttp::request<bhttp::string_body>& msg, const std::string& host, int port) {
  auto req = std::make_unique<Request>();
  req->method = std::string(msg.method_string());
  req->target = std::string(msg.target());
  std::string_view t = target_path_and_query(req->target);
  size_t q = t.find('?');
  req->raw_path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) req->query_string = std::string(t.substr(q + 1));
  req->path = url_decode(req->raw_path);
  req->query = parse_query_string(req->query_string);
  for (const auto& f : msg) req->headers.add(std::string(f.name_string()), std::string(f.value()));
  req->body = std::move(msg.body());
  req->client_host = host;
  req->client_port = port;
  return req;
}

namespace {

bhttp::response<bhttp::string_body> beast_head_of(const Response& res, unsigned version) {
  bhttp::response<bhttp::string_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(res.status));
  if (auto reason = status_reason(res.status); !reason.empty()) out.reason(std::string(reason));
  for (const auto& [name, value] : res.headers) out.insert(name, value);
  return out;
}

}  // namespace

bhttp::response<bhttp::string_body> to_beast(const Response& res, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> out = beast_head_of(res, version);
  out.body() = res.body;
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

bhttp::response<bhttp::string_body> to_beast(Response&& res, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> out = beast_head_of(res, version);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

}  // namespace quorvanel::http::detail
