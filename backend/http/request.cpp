#include "backend/http/request.h"

#include <nlohmann/json.hpp>

#include "backend/http/detail/flow.h"
#include "backend/http/response.h"
#include "backend/utils/json_io.h"

namespace quorvanel::http {

// ---- Request ----

std::optional<std::string> Request::query_param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

std::string Request::header(std::string_view name, std::string_view fallback) const {
  return headers.get(name, fallback);
}

const std::string& Request::path_param(const std::string& name) const {
  return path_params.at(name);
}

nlohmann::json Request::json() const {
  try {
    return parse_json_or_throw(body, kMaxJsonDepth);
  } catch (const nlohmann::json::exception&) {
    throw HttpError(422, "JSON decode error");
  }
}

bool Request::client_disconnected() const {
  return flow_ && flow_->client_gone.load(std::memory_order_relaxed);
}

}  // namespace quorvanel::http
