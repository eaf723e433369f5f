// backend/http/request.h: an HTTP request (also the handshake request of a WebSocket), with the
// URL helpers of url.h (implemented in request.cpp).
//
// Threads: a Request belongs to its flow: the thread that runs its guards and handler (the event
// loop for a coroutine handler, a worker for a synchronous one), never two at once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/http/headers.h"
#include "backend/http/json_reader.h"
#include "backend/http/spool.h"
#include "backend/http/url.h"

namespace quorvanel::http {

class SpooledFile;

namespace detail {
struct Flow;
struct RequestFlow;
struct RequestBodyFile;
}  // namespace detail

class Request {
 public:
  std::string method;        // as sent, upper case ("GET", "POST", ...)
  std::string target;        // the raw request target ("/a%20b?x=1")
  std::string path;          // percent-decoded path ("/a b"); routes match on it
  std::string raw_path;      // the path part of the target, not decoded
  std::string query_string;  // raw, without the "?"
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order, blanks kept
  Headers headers;
  std::string body;  // empty for a route that spools its body (body_file())
  std::map<std::string, std::string> path_params;  // filled by the router
  std::string client_host;                         // peer address ("127.0.0.1")
  int client_port = 0;
  // Per-request values set by middleware and guards (for example "request_id").
  std::map<std::string, std::any> state;

  // The first query parameter of that name.
  std::optional<std::string> query_param(std::string_view name) const;
  // The first header of that name, or `fallback`.
  std::string header(std::string_view name, std::string_view fallback = {}) const;
  // A path parameter (std::out_of_range when the route has none of that name).
  const std::string& path_param(const std::string& name) const;

  // The body parsed as JSON; HttpError 422 {"detail": "JSON decode error"} when it is not
  // valid JSON or nests deeper than kMaxJsonDepth levels.
  nlohmann::json json() const;

  // The body read as the record T (default-constructible, with a `void read(JsonReader&)`
  // naming its fields; see json_reader.h). HttpError 422 with the validation answer
  // {"detail": [{"type", "loc", "msg", "input"}, ...]} when the body is empty, not JSON, or
  // misses a required field or holds a value of the wrong type.
  template <class T>
  T json_as() const {
    T out{};
    JsonReader::read_body(body, [&out](JsonReader& r) { r.read(out); });
    return out;
  }

  // A state value of type T, or nullptr when absent or of another type.
  template <class T>
  const T* state_value(const std::string& key) const {
    auto it = state.find(key);
    return it == state.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // True once the client has closed its connection (checked without blocking).
  bool client_disconnected() const;

  // The whole body in a spool file, for a route registered with `.spool_body()` (nullptr for
  // others). Held by the request: the file is removed when the request is done.
  const SpooledFile* body_file() const { return body_file_.get(); }

 private:
  friend struct detail::RequestFlow;
  friend struct detail::RequestBodyFile;
  std::shared_ptr<detail::Flow> flow_;  // the flow the request belongs to (set by the server)
  std::shared_ptr<const SpooledFile> body_file_;  // set by the server for spooling routes
};

}  // namespace quorvanel::http
