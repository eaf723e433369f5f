#include "backend/bridge/bridge_token_routes.h"

#include <nlohmann/json.hpp>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "backend/foundation/requests/auth.h"
#include "backend/http/json_reader.h"
#include "backend/http/response.h"
#include "backend/utils/json_io.h"
#include "backend/utils/random_id.h"
#include "backend/utils/time_format.h"

namespace quorvanel::bridge {

namespace {

struct CreateTokenRequest {
  std::string name;
  std::string scope = "operate";
  std::optional<std::string> owner_name;
  std::string source_label = "other";
  std::optional<long long> expires_in_days = 90;

  void read(http::JsonReader& r) {
    r.required("name", name);
    r.optional("scope", scope);
    r.optional("owner_name", owner_name);
    r.optional("source_label", source_label);
    r.optional("expires_in_days", expires_in_days);
  }
};

// The login name of the user running the backend: LOGNAME, USER, LNAME or USERNAME, else the
// password database.
std::string token_owner_login() {
  for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"})
    if (const char* value = std::getenv(name); value && *value) return value;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
  return "unknown";
}

nlohmann::ordered_json text_or_null(const nlohmann::ordered_json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? *it : nlohmann::ordered_json(nullptr);
}

// The prefix, 8 digits of the stored digest and "***"; never any part of the raw token.
std::string token_preview(const nlohmann::ordered_json& record) {
  const std::string hash = text_field(record, "token_hash");
  return std::string(auth::BRIDGE_TOKEN_PREFIX) + hash.substr(0, std::min<size_t>(hash.size(), 8)) + "***";
}

// Thrown inside the store's change to leave the file as it was.
struct TokenNotFound {};

}  // namespace

http::Router bridge_token_routes() {
  http::Router router;
  router.post(
      "",
      [](http::Request& req) {
        const auto body = req.json_as<CreateTokenRequest>();
        if (body.scope != "read" && body.scope != "operate" && body.scope != "dangerous")
          throw http::HttpError(400, "scope must be read, operate, or dangerous");
        const std::string raw = std::string(auth::BRIDGE_TOKEN_PREFIX) + random_hex(32);
        const auto now = std::chrono::system_clock::now();
        const std::string created_at = utc_iso_seconds_z(now);
        nlohmann::ordered_json expires_at = nullptr;
        if (body.expires_in_days && *body.expires_in_days > 0) {
          // Capped at about 100 years: a larger count would overflow the clock.
          const long long days = std::min<long long>(*body.expires_in_days, 36500);
          expires_at = utc_iso_seconds_z(now + std::chrono::hours(24 * days));
        }
        const std::string owner = body.owner_name && !body.owner_name->empty() ? *body.owner_name : token_owner_login();
        nlohmann::ordered_json record{{"id", "htk_" + random_hex(6)},
                                      {"name", body.name},
                                      {"owner_name", owner},
                                      {"source_label", body.source_label},
                                      {"token_hash", auth::_hash_token(raw)},
                                      {"scope", body.scope},
                                      {"created_at", created_at},
                                      {"expires_at", expires_at},
                                      {"last_used_at", nullptr}};
        auth::update_tokens([&](nlohmann::ordered_json& tokens) { tokens.push_back(record); });
        return http::Response::ordered_json({{"id", record["id"]},
                                             {"name", body.name},
                                             {"token", raw},
                                             {"scope", body.scope},
                                             {"owner_name", owner},
                                             {"source_label", body.source_label},
                                             {"created_at", created_at},
                                             {"expires_at", expires_at}});
      },
      {auth::require_local_or_dangerous_token});
  router.get(
      "",
      [](http::Request&) {
        nlohmann::ordered_json listed = nlohmann::ordered_json::array();
        for (const auto& record : auth::_load_tokens()) {
          if (!record.is_object()) continue;
          listed.push_back({{"id", text_field(record, "id")},
                            {"name", text_field(record, "name")},
                            {"owner_name", text_field(record, "owner_name")},
                            {"source_label", text_field(record, "source_label")},
                            {"scope", text_field(record, "scope")},
                            {"token_preview", token_preview(record)},
                            {"created_at", text_field(record, "created_at")},
                            {"expires_at", text_or_null(record, "expires_at")},
                            {"last_used_at", text_or_null(record, "last_used_at")}});
        }
        return http::Response::ordered_json({{"tokens", std::move(listed)}});
      },
      {auth::require_local_or_dangerous_token});
  router.del(
      "/{token_id}",
      [](http::Request& req) {
        const std::string& token_id = req.path_param("token_id");
        try {
          auth::update_tokens([&](nlohmann::ordered_json& tokens) {
            nlohmann::ordered_json kept = nlohmann::ordered_json::array();
            for (auto& record : tokens)
              if (!(record.is_object() && text_field(record, "id") == token_id)) kept.push_back(std::move(record));
            if (kept.size() == tokens.size()) throw TokenNotFound{};
            tokens = std::move(kept);
          });
        } catch (const TokenNotFound&) {
          throw http::HttpError(404, "Token " + token_id + " not found");
        }
        return http::Response::ordered_json({{"ok", true}, {"id", token_id}});
      },
      {auth::require_local_or_dangerous_token});
  return router;
}

}  // namespace quorvanel::bridge
