// backend/http/route_lookup.h: the route of an application a request goes to, as the server
// finds it (implemented in app.cpp).
#pragma once

#include <string_view>

#include "backend/http/router.h"

namespace quorvanel::http {

class App;

// The route a request with this method and percent-decoded path goes to in `app`: the first
// route in registration order whose pattern and method match (see match_route).
RouteMatch find_route(const App& app, std::string_view method, std::string_view path, bool websocket);

}  // namespace quorvanel::http
