// backend/providers/cloud_account_routes.h: the vendor cloud account router (/api/auth: send
// code, register, login, reset password, logout, status, refresh, switch team) and the team
// router (/api/team: members, invitations, invite). Both forward to CLOUD_BASE_URL and keep the
// session in auth.json (auth_storage); in standalone mode they refuse their work with 400.
//
// Cloud calls go directly (no proxy variables, no redirects, no second try through the
// application proxy); a refused access token is refreshed once and the call asked again once.
// Passwords, codes and tokens are forwarded only: never stored (but the tokens), never logged.
//
// No access guard (the account is the user's own, on this computer). Answers: the cloud's JSON
// or error object with 200, {"detail"} with 400/401/503/504, and a 422 for a body that misses a
// field.
//
// Threads: the main thread builds the routers; their handlers run on the worker pool.
#pragma once

#include "backend/http/router.h"

namespace quorvanel {

http::Router cloud_auth_routes();
http::Router cloud_team_routes();

}  // namespace quorvanel
