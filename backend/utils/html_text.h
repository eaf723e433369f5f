// backend/utils/html_text.h: text put into HTML pages the backend writes itself (the test
// reports, the preview pages).
//
// Threads: any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvanel {

// `text` with &, <, >, " and ' written as entities (&amp; &lt; &gt; &quot; &#x27;), safe in
// element text and in quoted attribute values.
inline std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace quorvanel
