/*
 * Turns two GET requests into calls on the remote_access probes and wraps each result as ordered
 * JSON. The handlers keep no state of their own, and q.check() comes before the probes, so a bad
 * query is dealt with before commands run.
 */
#include "backend/system/remote_access_routes.h"

#include <nlohmann/json.hpp>

#include "backend/http/query_reader.h"
#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/system/remote_access_service.h"

namespace quorvanel {

http::Router remote_access_routes() {
  http::Router r;
  r.get("/status", [](http::Request& req) {
    http::QueryReader q(req);
    const std::string provider = q.text("provider").value_or("");
    const bool refresh = q.boolean("refresh", false);
    q.check();
    if (provider == "pgyvpn") return http::Response::ordered_json(remote_access::pgyvpn_status());
    if (provider == "tailscale") return http::Response::ordered_json(remote_access::tailscale_status());
    // An absent or unknown provider ends here with the combined summary, the one branch that uses
    // `refresh`.
    return http::Response::ordered_json(remote_access::summary(refresh));
  });
  r.get("/peers", [](http::Request& req) {
    http::QueryReader q(req);
    const std::string provider = q.required_text("provider");
    q.check();
    nlohmann::ordered_json peers = nlohmann::ordered_json::array();
    // An unknown provider matches neither test and gets an empty list.
    if (provider == "pgyvpn") peers = remote_access::pgyvpn_peers();
    if (provider == "tailscale") peers = remote_access::tailscale_peers();
    return http::Response::ordered_json({{"peers", std::move(peers)}});
  });
  return r;
}

}  // namespace quorvanel
