// backend/http/router.h: routes with path parameters, matched in registration order.
//
// Patterns: "{name}" takes one path segment (at least one character, no "/"), "{name:path}"
// the rest of the path (possibly empty). Patterns match the percent-decoded path as it is
// ("..", "." are not normalised).
//
// A handler is either synchronous, `Response(Request&)`, run on the worker pool, or a
// coroutine, `Task<Response>(Request&)`, run on the event loop; the kind is taken from the
// handler's return type. Guards (`void(Request&)`) run before the handler, where it runs:
// the mount's guards first, then the router's, then the route's. A guard refuses a request
// by throwing HttpError and may leave values in Request::state.
//
// Threads: routes are registered on one thread before the server starts; the event loop only reads
// them afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/http/task.h"
#include "backend/http/websocket.h"

namespace quorvanel::http {

using Guard = std::function<void(Request&)>;
using SyncHandler = std::function<Response(Request&)>;
using AsyncHandler = std::function<Task<Response>(Request&)>;
using Handler = std::variant<SyncHandler, AsyncHandler>;
// Adds headers to every file a static mount answers.
using StaticHeadersHook = std::function<void(Response&, const std::filesystem::path&)>;

// A compiled path pattern.
class PathPattern {
 public:
  PathPattern() = default;
  // Throws std::invalid_argument for an unknown parameter kind or an unclosed brace.
  explicit PathPattern(std::string pattern);
  // Fills `params` and returns true when the whole path matches.
  bool match(std::string_view path, std::map<std::string, std::string>& params) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    bool param = false;
    bool rest = false;  // {name:path}
    std::string text;   // literal text or parameter name
  };
  bool match_from(size_t token, std::string_view rest,
                  std::map<std::string, std::string>& params) const;
  std::string text_;
  std::vector<Token> tokens_;
};

struct RouteDef {
  enum class Kind { http, websocket, static_files };
  Kind kind = Kind::http;
  std::vector<std::string> methods;  // empty: every method (http routes)
  std::string path;                  // full pattern text
  PathPattern pattern;
  Handler handler;
  WsHandler ws_handler;
  std::vector<Guard> guards;
  // Checks decided from the request's header alone, run before a body is read: a refusal
  // (HttpError) is answered at once and the connection closed, so a refused caller's body is
  // never read or spooled. The guards run as usual once the body is in. They run on the event
  // loop (no file, no wait), except for a request that brings an Authorization header: its
  // checks run on the worker pool (a token's check reads the token store) and the body waits.
  std::vector<Guard> header_checks;
  // The largest request body the route takes (bytes); unset: ServeOptions::max_body_bytes.
  std::optional<size_t> body_limit;
  // The body goes to a spool file as it arrives instead of into Request::body (spool.h).
  bool spool_body = false;
  // Static mounts: files below `directory` under the prefix `path`.
  std::filesystem::path directory;
  StaticHeadersHook static_headers;
};

namespace detail {
template <class H>
Handler make_handler(H&& h) {
  using R = std::invoke_result_t<H&, Request&>;
  if constexpr (std::is_same_v<R, Task<Response>>) {
    return AsyncHandler(std::forward<H>(h));
  } else {
    static_assert(std::is_convertible_v<R, Response>,
                  "a handler returns Response or Task<Response>");
    return SyncHandler(std::forward<H>(h));
  }
}
}  // namespace detail

class Router {
 public:
  Router() = default;
  explicit Router(std::string prefix, std::vector<Guard> guards = {});

  template <class H>
  Router& get(const std::string& path, H&& h, std::vector<Guard> guards = {}) {
    return add_route({"GET"}, path, detail::make_handler(std::forward<H>(h)), std::move(guards));
  }
  template <class H>
  Router& post(const std::string& path, H&& h, std::vector<Guard> guards = {}) {
    return add_route({"POST"}, path, detail::make_handler(std::forward<H>(h)), std::move(guards));
  }
  template <class H>
  Router& put(const std::string& path, H&& h, std::vector<Guard> guards = {}) {
    return add_route({"PUT"}, path, detail::make_handler(std::forward<H>(h)), std::move(guards));
  }
  template <class H>
  Router& patch(const std::string& path, H&& h, std::vector<Guard> guards = {}) {
    return add_route({"PATCH"}, path, detail::make_handler(std::forward<H>(h)),
                     std::move(guards));
  }
  template <class H>
  Router& del(const std::string& path, H&& h, std::vector<Guard> guards = {}) {
    return add_route({"DELETE"}, path, detail::make_handler(std::forward<H>(h)),
                     std::move(guards));
  }
  // Every method.
  template <class H>
  Router& any(const std::string& path, H&& h, std::vector<Guard> guards = {}) {
    return add_route({}, path, detail::make_handler(std::forward<H>(h)), std::move(guards));
  }
  template <class H>
  Router& route(std::vector<std::string> methods, const std::string& path, H&& h,
                std::vector<Guard> guards = {}) {
    return add_route(std::move(methods), path, detail::make_handler(std::forward<H>(h)),
                     std::move(guards));
  }

  Router& websocket(const std::string& path, WsHandler handler, std::vector<Guard> guards = {});

  // Files of `directory` below `prefix` ("/assets" serves "/assets/<file>"), GET and HEAD.
  Router& mount_static(const std::string& prefix, std::filesystem::path directory,
                       StaticHeadersHook headers_hook = {});

  // Appends every route of `other` (in its order) under `prefix`, with `guards` running
  // before the router's own guards and `header_checks` before the routes' own (RouteDef).
  Router& include(const Router& other, const std::string& prefix = {},
                  std::vector<Guard> guards = {}, std::vector<Guard> header_checks = {});

  Router& add_route(std::vector<std::string> methods, const std::string& path, Handler handler,
                    std::vector<Guard> guards);

  // Sets the body limit of the route registered last, in bytes (routes without one take
  // ServeOptions::max_body_bytes, 1 MiB): a larger Content-Length is answered 413 before any
  // of the body is read, a chunked body is cut off with 413 once it grows past the limit.
  // Throws std::logic_error when no route was registered yet.
  Router& body_limit(size_t bytes);
  // Makes the route registered last take its body into a spool file as it arrives
  // (Request::body_file(); Request::body stays empty), for uploads: the body limit and every
  // other reading rule stay the same, the bytes never sit in memory. The file is written on the
  // worker pool one chunk at a time (the client waits in TCP meanwhile); a failed write
  // answers 507 (disk full) or 500 and closes, and the handler never sees a cut-off body.
  // Throws std::logic_error when no route was registered yet.
  Router& spool_body();
  // Adds header checks (RouteDef::header_checks) to the route registered last. Throws
  // std::logic_error when no route was registered yet.
  Router& header_checks(std::vector<Guard> checks);

  const std::vector<RouteDef>& routes() const { return routes_; }
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
  std::vector<Guard> guards_;
  std::vector<RouteDef> routes_;
};

// What matching a request against a route list found.
struct RouteMatch {
  enum class Result { found, not_found, method_not_allowed };
  Result result = Result::not_found;
  const RouteDef* route = nullptr;             // found
  std::map<std::string, std::string> params;   // found
  std::vector<std::string> allowed;            // method_not_allowed: the route's methods
};

// HTTP requests match http and static routes (HEAD also matches GET routes); WebSocket
// handshakes match only websocket routes. The first full match wins; a path that only
// matches routes of other methods gives method_not_allowed.
RouteMatch match_route(const std::vector<RouteDef>& routes, std::string_view method,
                       std::string_view path, bool websocket);

}  // namespace quorvanel::http
