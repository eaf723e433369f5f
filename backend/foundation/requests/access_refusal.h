// backend/foundation/requests/access_refusal.h: how a refusal of the access guard is told apart
// from an answer of a handler.
//
// Every guard of auth.h that refuses a request leaves the refusal's status (an int) in the
// request's state under kAccessRefusedKey before it throws; the request middleware reads it
// (a refused request writes no trace file of its own).
#pragma once

#include "backend/http/request.h"

namespace quorvanel::auth {

inline constexpr const char* kAccessRefusedKey = "access_refused";

// The status of the guard's refusal of this request, or nullptr when no guard refused it.
inline const int* access_refusal(const http::Request& req) { return req.state_value<int>(kAccessRefusedKey); }

}  // namespace quorvanel::auth
