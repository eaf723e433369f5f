// backend/http/detail/io_context.h: the process-wide event loop for the files of backend/http
// that use Asio (implemented in loop.cpp).
#pragma once

#include <boost/asio/io_context.hpp>

namespace quorvanel::http::detail {

namespace asio = boost::asio;

// The process-wide event loop (never destroyed; restarted by each serve() and block_on()).
asio::io_context& io();

// Runs `ioc` until it stops; an exception that escapes a handler (a connection's handling
// that threw past every guard) is logged and the loop goes on.
void run_loop(asio::io_context& ioc);

}  // namespace quorvanel::http::detail
