// backend/utils/html_escape.h: text put into HTML pages the backend writes itself (test
// reports, OAuth result pages, preview pages).
//
// Threads: any thread (no shared state).
#pragma once

#include <string>
#include <string_view>

namespace quorvanel {

// `text` with & < > " ' as character references.
std::string html_escape(std::string_view text);

}  // namespace quorvanel
