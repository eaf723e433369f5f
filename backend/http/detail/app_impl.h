// backend/http/detail/app_impl.h: the application's internals shared by the server files.
#pragma once

#include <optional>
#include <vector>

#include "backend/http/app.h"

namespace quorvanel::http {

struct App::Impl {
  Router routes;
  std::optional<CorsOptions> cors;
  std::vector<Middleware> middlewares;
  std::vector<LifecycleHook> startup;
  std::vector<LifecycleHook> shutdown;
  std::vector<StopSignalHook> stop_signal;

  // The innermost step: route matching, guards and the handler.
  Task<Response> dispatch(Request& req) const;
  Task<Response> apply_cors(Request& req, Next next) const;
};

}  // namespace quorvanel::http
