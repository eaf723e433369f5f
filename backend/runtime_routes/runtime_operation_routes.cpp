#include "backend/runtime_routes/runtime_operation_routes.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/http/response.h"
#include "backend/runtime/runtime_operations.h"

namespace quorvanel::runtime_operation_routes {

namespace {

http::Task<http::Response> get_operation_route(http::Request& req) {
  std::optional<RuntimeOperation> operation = runtime_operations().get(req.path_param("operation_id"));
  if (!operation) throw http::HttpError(404, "operation 不存在");
  co_return http::Response::json(operation->to_dict());
}

http::Task<http::Response> cancel_operation_route(http::Request& req) {
  const std::string operation_id = req.path_param("operation_id");
  RuntimeOperationRegistry& operations = runtime_operations();
  if (!co_await operations.cancel(operation_id)) throw http::HttpError(404, "operation 不存在或不可取消");
  std::optional<RuntimeOperation> operation = operations.get(operation_id);
  if (!operation) throw http::HttpError(404, "operation 不存在或不可取消");
  co_return http::Response::json(operation->to_dict());
}

}  // namespace

http::Router router() {
  http::Router r("/api/runtime/operations");
  r.get("/{operation_id}", get_operation_route, {auth::RequireVideruTokenOrLocalOnly("read")});
  r.post("/{operation_id}/cancel", cancel_operation_route, {auth::RequireVideruTokenOrLocalOnly("operate")});
  return r;
}

}  // namespace quorvanel::runtime_operation_routes
