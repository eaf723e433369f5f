// backend/providers/config_routes.h: the settings router under /api: the Claude Code tool's
// model, key and base address with the run limits (/api/config), a connection test of typed
// values (/api/config/test), the outbound proxy (/api/proxy), the exchange-rate history
// (/api/exchange-rate/history) and the deployment switches (/api/config/deployment).
//
// Mounted without a guard as a whole: the reading routes have none, the changing routes and
// the test carry RequireVideruTokenOrLocalOnly with scope "operate". No key is ever answered
// or logged: the token reads as "***" and the proxy addresses have their passwords masked
// (a masked password sent back unchanged keeps the stored one). A body field of the wrong
// type or a limit outside 1..100 gets 422; a Claude Code settings file that exists but
// cannot be parsed is never overwritten (the update answers 500 and changes nothing).
//
// Threads: the main thread builds the router; its handlers run on the worker pool.
#pragma once

#include <string>
#include <string_view>

#include "backend/http/router.h"

namespace quorvanel {

http::Router config_routes();

// A proxy address with the password of its user part replaced by "***"
// ("http://u:***@host:3128"); an address without one comes back as it is.
std::string mask_proxy_url(std::string_view url);

}  // namespace quorvanel
