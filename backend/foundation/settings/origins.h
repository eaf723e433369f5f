// backend/foundation/settings/origins.h: the cross-origin rule: which page origins may call the backend.
//
// Threads: any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "backend/foundation/settings/deployment.h"

namespace quorvanel {

// The front end's development server.
inline constexpr std::array<std::string_view, 2> DEV_SERVER_ORIGINS = {"http://localhost:33000",
                                                                       "http://127.0.0.1:33000"};
// The desktop host's web view loads its embedded pages from its own scheme; these are the two
// origins under which its pages reach the backend.
inline constexpr std::array<std::string_view, 2> DESKTOP_WEBVIEW_ORIGINS = {"quorvanel://localhost",
                                                                            "http://quorvanel.localhost"};

// Standalone and local: the development server and the desktop web view. Cloud: the same
// plus the origin of CLOUD_WEB_URL when set. Credentials are allowed, so an origin is always
// echoed, never "*".
std::vector<std::string> allowed_origins(DeploymentMode mode);
// "https://app.example.com" of "https://App.Example.com:443/x" (empty when not a URL).
std::string origin_of(std::string_view url);

}  // namespace quorvanel
