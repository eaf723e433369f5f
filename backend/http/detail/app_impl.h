// backend/http/detail/app_impl.h: the application's internals, shared by the server files
// (implemented in app.cpp).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "backend/http/app.h"
#include "backend/http/detail/route_index.h"

namespace quorvanel::http {

struct App::Impl {
  Router routes;
  std::optional<CorsOptions> cors;
  std::vector<Middleware> middlewares;
  std::vector<LifecycleHook> startup;
  std::vector<LifecycleHook> shutdown;
  std::vector<StopSignalHook> stop_signal;

  // The index of `routes`, made on first use (serve() makes it before it listens) and again
  // should routes have been added since.
  std::shared_ptr<const detail::RouteIndex> route_index() const;
  RouteMatch match(std::string_view method, std::string_view path, bool websocket) const {
    return route_index()->match(method, path, websocket);
  }

  // The innermost step: route matching, guards and the handler.
  Task<Response> dispatch(Request& req) const;
  Task<Response> apply_cors(Request& req, Next next) const;

 private:
  mutable std::mutex index_mutex_;
  mutable std::shared_ptr<const detail::RouteIndex> index_;
};

namespace detail {

struct AppAccess {
  using Impl = App::Impl;
  static const Impl& of(const App& app) { return *app.impl_; }
};

// The internals of `app`.
inline const AppAccess::Impl& app_impl(const App& app) { return AppAccess::of(app); }

}  // namespace detail
}  // namespace quorvanel::http
