/*
 * Replaces five characters special in HTML in a single pass, so the ampersands it writes are not
 * escaped again.
 */
#include "backend/utils/html_escape.h"

namespace quorvanel {

std::string html_escape(std::string_view text) {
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
