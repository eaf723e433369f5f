// tests/support/route_access.h: callers of the routes under test as the access guard sees them
// (header-only: suites that use it link the foundation library).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "backend/foundation/requests/auth.h"
#include "backend/http/app.h"
#include "backend/utils/random_id.h"

namespace qvtest {

// Stores a new bridge token with `scope` under `id` and answers its raw text (for
// "Authorization: Bearer ...").
inline std::string issue_bridge_token(const std::string& id, const std::string& scope) {
  namespace auth = quorvanel::auth;
  const std::string raw = std::string(auth::BRIDGE_TOKEN_PREFIX) + quorvanel::random_hex(32);
  auth::update_tokens([&](nlohmann::ordered_json& tokens) {
    tokens.push_back(nlohmann::ordered_json{{"id", id},
                                            {"name", scope},
                                            {"token_hash", auth::_hash_token(raw)},
                                            {"scope", scope},
                                            {"created_at", "2026-01-01T00:00:00Z"},
                                            {"expires_at", nullptr},
                                            {"last_used_at", nullptr}});
  });
  return raw;
}

// A route pattern with each "{param}" replaced by `value(param)` (the name as written, ":path"
// included: "{filename:path}" asks for "filename:path").
inline std::string fill_route_pattern(const std::string& pattern,
                                      const std::function<std::string(std::string_view param)>& value) {
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '{') {
      out.push_back(pattern[i++]);
      continue;
    }
    const size_t end = pattern.find('}', i);
    if (end == std::string::npos) return out + pattern.substr(i);
    out += value(std::string_view(pattern).substr(i + 1, end - i - 1));
    i = end + 1;
  }
  return out;
}

// Lets a request name its peer address in `header`, so that a test on 127.0.0.1 can call as a
// remote client.
inline void take_peer_from_header(quorvanel::http::App& app, std::string header) {
  app.add_middleware([header = std::move(header)](quorvanel::http::Request& req, quorvanel::http::Next next) {
    if (auto peer = req.headers.find(header)) req.client_host = *peer;
    return next(req);
  });
}

}  // namespace qvtest
