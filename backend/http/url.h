// backend/http/url.h: percent-coding and query strings (implemented in url.cpp).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvanel::http {

// Percent-decoding; with `plus_as_space` ("+" -> " ") for query strings and forms.
std::string url_decode(std::string_view text, bool plus_as_space = false);
// Percent-encoding of everything but unreserved characters (and "/" when `keep_slash`).
std::string url_encode(std::string_view text, bool keep_slash = false);
// "a=1&b=&c" -> [(a,1), (b,""), (c,"")], decoded, in order.
std::vector<std::pair<std::string, std::string>> parse_query_string(std::string_view query);

}  // namespace quorvanel::http
