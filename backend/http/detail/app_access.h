// backend/http/detail/app_access.h: what the server files read of an application: its hooks
// and its route index (implemented in app.cpp, beside the application's internals). The route
// a request goes to is find_route (route_lookup.h).
#pragma once

#include <functional>
#include <vector>

namespace quorvanel::http {
class App;
template <class T>
class Task;
}  // namespace quorvanel::http

namespace quorvanel::http::detail {

// The hooks in the order they were added (App::on_startup, on_shutdown, on_stop_signal).
const std::vector<std::function<Task<void>()>>& startup_hooks(const App& app);
const std::vector<std::function<Task<void>()>>& shutdown_hooks(const App& app);
const std::vector<std::function<void(int)>>& stop_signal_hooks(const App& app);

// Makes the index of the app's routes now (serve() does, before the first request rather
// than in it).
void index_routes(const App& app);

}  // namespace quorvanel::http::detail
