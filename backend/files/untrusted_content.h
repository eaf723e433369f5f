// backend/files/untrusted_content.h: the headers of an answer that hands a project's own file
// (HTML, SVG, anything a browser might run) to the browser as it is.
//
// The file runs in a sandbox with an opaque origin: its scripts may run, but never with the
// backend's origin, so they can't read or call the API with the user's standing; the browser
// may not guess another type than the one sent.
//
// Threads: any thread (it only sets headers).
#pragma once

#include <string_view>

#include "backend/http/response.h"

namespace quorvanel {

inline constexpr std::string_view UNTRUSTED_CONTENT_CSP = "sandbox allow-scripts allow-forms allow-popups";

// A PDF keeps no sandbox: the browser's PDF viewer does not run in one, and a PDF never runs
// script with the page's origin.
inline void mark_untrusted_content(http::Response& res, std::string_view content_type) {
  if (content_type != "application/pdf") res.headers.set("Content-Security-Policy", std::string(UNTRUSTED_CONTENT_CSP));
  res.headers.set("X-Content-Type-Options", "nosniff");
}

}  // namespace quorvanel
