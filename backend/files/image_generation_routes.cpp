/*
 * Turns HTTP calls about the image generation settings into service calls and wraps the results as
 * JSON. PUT and POST bodies go through one reader that collects the recognised keys the client
 * sent, so the service can tell an absent setting from a present one.
 */
#include "backend/files/image_generation_routes.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/requests/auth.h"
#include "backend/files/image_generation_service.h"
#include "backend/utils/json_io.h"

namespace quorvanel {
namespace {

// The settings a client may send; only the keys it put into the body take part.
struct ImageSettingsBody {
  nlohmann::json given = nlohmann::json::object();

  void read(http::JsonReader& r) {
    auto take = [&](const char* key, auto value) {
      if (!r.has(key)) return;
      r.optional(key, value);
      // Reached only for keys in the body; adding absent ones as null would make a partial update
      // touch settings the client never mentioned.
      given[key] = json_or_null<nlohmann::json>(value);
    };
    take("enabled", std::optional<bool>());
    for (const char* key : {"api_key", "base_url", "model", "size", "quality", "output_format"})
      take(key, std::optional<std::string>());
  }
};

}  // namespace

http::Router image_generation_routes() {
  http::Router r("/api/image-generation");
  const std::vector<http::Guard> operate = {auth::RequireVideruTokenOrLocalOnly("operate")};

  r.get("/config", [](http::Request&) { return http::Response::json(image_generation_service::public_config()); });

  r.put("/config", [](http::Request& req) {
    const auto body = req.json_as<ImageSettingsBody>();
    nlohmann::json out = {{"ok", true}, {"config", image_generation_service::update_config(body.given)}};
    return http::Response::json(out);
  }, operate);

  r.post("/test", [](http::Request& req) {
    std::optional<nlohmann::json> candidate;
    // An empty body leaves the candidate unset, so the stored settings are tested as they are.
    if (!req.body.empty()) candidate = req.json_as<ImageSettingsBody>().given;
    return http::Response::ordered_json(image_generation_service::test_config(candidate));
  }, operate);
  return r;
}

}  // namespace quorvanel
