// backend/http/detail/beast_message.h: our requests and responses in Beast's form and back
// (implemented in beast_message.cpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "backend/http/response.h"

namespace quorvanel::http {
class Request;
}  // namespace quorvanel::http

namespace quorvanel::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The path and query of a request target ("http://host/p?q" in absolute form gives "/p?q").
std::string_view target_path_and_query(std::string_view target);
// The path part of a request target, not decoded.
std::string_view target_path(std::string_view target);

// Builds our request from a parsed HTTP request (the body is moved out of `msg`).
std::unique_ptr<Request> make_request(bhttp::request<bhttp::string_body>& msg, const std::string& host,
                                      int port);
// Our response as a Beast message (buffer bodies only).
bhttp::response<bhttp::string_body> to_beast(const Response& res, unsigned version, bool keep_alive);
// The same, the body moved from `res` (a large answer is not copied on the loop).
bhttp::response<bhttp::string_body> to_beast(Response&& res, unsigned version, bool keep_alive);

}  // namespace quorvanel::http::detail
