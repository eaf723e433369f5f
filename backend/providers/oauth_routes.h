// backend/providers/oauth_routes.h: the OAuth router under /api/oauth: the platforms' OAuth app
// settings, the authorisation address and its callback page, personal access tokens, the
// connections with their refresh, the account's repositories and the local public SSH keys
// (oauth_service).
//
// The router is held to the local rule at its mount; the reading routes carry no guard of their
// own, the changing routes (app settings, personal access tokens, removal, refresh) carry
// RequireVideruTokenOrLocal with scope "operate". Every answer but the
// callback's is HTTP 200, failures as {"error"} ({"ok": false, "error"} for a personal access
// token, with empty lists for the repositories and the keys), each logged at error level.
//
// Threads: the main thread builds the router; its handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router oauth_routes();
// GET /api/oauth/{platform}/callback, the page the git platform's redirect opens in the browser:
// mounted without a guard, it is bound to a state this backend issued.
http::Router oauth_callback_routes();

// The callback's pages: "授权成功" with the platform and account, or "授权失败" with the error
// (texts HTML-escaped).
std::string oauth_success_page(const std::string& platform, const std::string& username);
std::string oauth_failure_page(const std::string& error);

}  // namespace quorvanel
