// backend/app/app_shell.h: the backend's HTTP and WebSocket application: load-time assembly,
// readiness, the health routes and the single-page front end.
//
// Threads: create_app() on the main thread before the server runs; the readiness functions
// (readiness.h) on the event loop only (the shell's hooks and routes call them there); the front-end helpers from any
// thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/app/readiness.h"
#include "backend/http/app.h"
#include "backend/foundation/settings/origins.h"

namespace quorvanel::app_shell {

inline constexpr std::string_view APP_TITLE = "Quorvanel";
inline constexpr std::string_view APP_VERSION = "0.1.0";

inline constexpr std::string_view LONG_CACHE = "public, max-age=31536000, immutable";
inline constexpr std::string_view NO_CACHE = "no-cache, no-store, must-revalidate";

// ---- Front end ----

// APP_VERSION trimmed when not blank, else the trimmed version.txt of `files_dir`, else "dev".
std::string frontend_version(const std::filesystem::path& files_dir);
// frontend/dist in the backend's own files folder (the executable's folder).
std::filesystem::path frontend_dir();

// ---- Assembly ----

struct ShellOptions {
  bool setup_logging = true;
  bool register_builtin_steps = true;
  std::filesystem::path files_dir;  // empty: the executable's folder
};

// Sets logging up, reads the deployment mode (an invalid one throws) and the settings, makes
// the process-wide objects (service_wiring.h), mounts the routers, logs the route table, adds
// the cross-origin rule and the request middleware, registers the start-up and shutdown
// frames, the health routes and, when the front end exists, its routes.
std::unique_ptr<http::App> create_app(const ShellOptions& options = {});

}  // namespace quorvanel::app_shell
