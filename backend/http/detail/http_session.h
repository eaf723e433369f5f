// backend/http/detail/http_session.h: the HTTP/1.1 session of an accepted connection
// (implemented in http_session.cpp). Loop thread only.
#pragma once

#include "backend/http/detail/server_state.h"

namespace quorvanel::http::detail {

// Serves the connected, non-blocking TCP socket `fd` (the session owns it from now on).
void start_http_session(int fd, ServerState& server);

}  // namespace quorvanel::http::detail
