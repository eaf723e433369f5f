/*
 * Converts between raw and percent-coded text and splits query strings into decoded pairs.
 * Malformed input raises no error: url_decode() copies what it cannot decode as it stands.
 */
#include "backend/http/url.h"

#include <cctype>

namespace quorvanel::http {
namespace {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string url_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Two characters must follow the "%", so "100%" and "a%4" stay unchanged. "%2F" gives 2 * 16 +
    // 15 = 47, a slash.
    if (c == '%' && i + 2 < text.size()) {
      int h = hex_digit_value(text[i + 1]);
      int l = hex_digit_value(text[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string url_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 127 are valid for isalnum() and as table indexes: 0xE9 gives 14
  // and 9, hence "%E9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query_string(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // After the last part pos becomes size + 1, which ends the loop; empty parts, as in "a&&b", are
  // skipped.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(pos, amp - pos);
    if (!part.empty()) {
      // Split at the first "=" before decoding, so "a=b%3Dc" and "a=b=c" both give (a, "b=c").
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) out.emplace_back(url_decode(part, true), "");
      else out.emplace_back(url_decode(part.substr(0, eq), true), url_decode(part.substr(eq + 1), true));
    }
    pos = amp + 1;
  }
  return out;
}

}  // namespace quorvanel::http
