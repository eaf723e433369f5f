// backend/providers/provider_routes.h: the provider router: provider schemas
// (/api/provider-schemas), provider instances with their switch and connection test
// (/api/provider-instances), fallback groups (/api/fallback-groups) and the model list of a
// provider type (/api/provider-models/{provider_type}).
//
// Mounted without a guard as a whole: the reading routes have none, every writing route and
// the test carry RequireVideruTokenOrLocal with scope "operate". Every answer is HTTP 200,
// refusals included ({"ok": false, "error"}); a body that is not a JSON object gets 422.
//
// Threads: the main thread builds the router; its handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router provider_routes();

}  // namespace quorvanel
