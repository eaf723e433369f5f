// backend/http/admission.h: the hook a middleware uses to learn that a request got past its
// route's guards.
//
// A middleware that puts a std::function<void()> under kAdmittedHookKey in the request's state
// has it called once the matched route's guards have all passed, right before the route's
// handler (or its static files) runs, on the thread the handler runs on. It is not called for a
// request no route matched, a guard refused, or a route without guards: a router that checks
// its callers inside its handlers calls admit() itself once they passed.
#pragma once

#include <functional>

#include "backend/http/request.h"

namespace quorvanel::http {

inline constexpr const char* kAdmittedHookKey = "http.admitted";

// Calls the request's admission hook, when it has one.
inline void admit(Request& req) {
  if (const auto* admitted = req.state_value<std::function<void()>>(kAdmittedHookKey); admitted && *admitted)
    (*admitted)();
}

}  // namespace quorvanel::http
