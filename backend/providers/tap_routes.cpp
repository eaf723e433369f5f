#include "backend/providers/tap_routes.h"

#include <nlohmann/json.hpp>

#include "backend/foundation/remote/tap_service.h"
#include "backend/foundation/requests/auth.h"
#include "backend/foundation/settings/config.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/utils/json_io.h"

namespace quorvanel {
namespace {

using ojson = nlohmann::ordered_json;

struct TapToggleBody {
  bool enabled = false;
  int proxy_port = 0;
  int viewer_port = 0;
  void read(http::JsonReader& r) {
    r.required("enabled", enabled);
    r.optional("proxy_port", proxy_port);
    r.optional("viewer_port", viewer_port);
  }
};

// The settings' value of `key` when a whole number, else `fallback`.
int stored_tap_port(const nlohmann::json& tap, const char* key, int fallback) {
  if (!tap.is_object()) return fallback;
  auto it = tap.find(key);
  return it != tap.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

bool stored_tap_enabled(const nlohmann::json& tap) {
  if (!tap.is_object()) return false;
  auto it = tap.find("enabled");
  return it != tap.end() && json_truthy(*it);
}

ojson tap_state(bool enabled) {
  auto& tap = tap_service();
  return ojson{{"enabled", enabled},
               {"running", tap.is_running()},
               {"installed", TapService::is_installed()},
               {"viewer_url", json_or_null<ojson>(tap.get_viewer_url())},
               {"last_error", json_or_null<ojson>(tap.get_last_error())}};
}

}  // namespace

http::Router tap_routes() {
  http::Router r;
  r.get("/api/tap", [](http::Request&) {
    const nlohmann::json stored = config().tap();
    auto& tap = tap_service();
    return http::Response::ordered_json(
        ojson{{"enabled", stored_tap_enabled(stored)},
              {"running", tap.is_running()},
              {"installed", TapService::is_installed()},
              {"proxy_port", stored_tap_port(stored, "proxy_port", TAP_DEFAULT_PROXY_PORT)},
              {"viewer_port", stored_tap_port(stored, "viewer_port", TAP_DEFAULT_VIEWER_PORT)},
              {"viewer_url", json_or_null<ojson>(tap.get_viewer_url())},
              {"last_error", json_or_null<ojson>(tap.get_last_error())}});
  });
  r.post("/api/tap", [](http::Request& req) {
    const auto body = req.json_as<TapToggleBody>();
    const nlohmann::json stored = config().tap();
    const int proxy_port = body.proxy_port != 0 ? body.proxy_port : stored_tap_port(stored, "proxy_port", TAP_DEFAULT_PROXY_PORT);
    const int viewer_port =
        body.viewer_port != 0 ? body.viewer_port : stored_tap_port(stored, "viewer_port", TAP_DEFAULT_VIEWER_PORT);
    ojson result;
    if (body.enabled) {
      try {
        const TapStartResult started = tap_service().start_blocking(proxy_port, viewer_port);
        result = started.already_running ? ojson{{"status", "already_running"}}
                                         : ojson{{"status", "started"}, {"pid", started.pid}};
      } catch (const TapStartError& e) {
        throw http::HttpError(500, e.what());
      }
    } else {
      tap_service().stop_blocking();
      result = ojson{{"status", "stopped"}};
    }
    config().modify([&](ConfigSettings& s) {
      s.tap = nlohmann::json{{"enabled", body.enabled}, {"proxy_port", proxy_port}, {"viewer_port", viewer_port}};
    });
    tap_service().set_enabled(body.enabled);
    const ojson state = tap_state(body.enabled);
    for (const auto& [key, value] : state.items()) result[key] = value;
    return http::Response::ordered_json(result);
  }, {auth::RequireVideruTokenOrLocalOnly("operate")});
  return r;
}

}  // namespace quorvanel
