// backend/utils/html_escape.h: text placed in an HTML page.
//
// Threads: any thread (no shared state).
#pragma once

#include <string>
#include <string_view>

namespace quorvanel {

// `text` with & < > " ' as character references.
std::string html_escape(std::string_view text);

}  // namespace quorvanel
