/*
 * Small string helpers that work on bytes, except collapse_whitespace, which steps through UTF-8
 * sequences so that it can recognise wide blanks. split_on copies the pieces that split_views
 * finds, so both follow the same splitting rules. Nothing is kept between calls.
 */
#include "backend/utils/text_util.h"

#include <cctype>

#include "backend/utils/utf8.h"

namespace quorvanel {

// The views point into the caller's text and are valid only while that text lives. Empty input
// gives one empty piece, not an empty list.
std::vector<std::string_view> split_views(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    // May equal s.size() after a trailing separator; find then fails and substr gives the empty
    // last piece. "a::b" moves start through 0, 2 and 3.
    start = end + 1;
  }
  return out;
}

std::vector<std::string> split_on(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (std::string_view piece : split_views(s, sep)) out.emplace_back(piece);
  return out;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  // The cast matters: a negative char passed to tolower is undefined behaviour.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  // Equal lengths also make indexing `b` by a's positions valid below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

namespace {

// White space as Unicode's White_Space property has it (what Python's str.split() splits on).
bool text_util_is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A blank is owed rather than written, and paid only when more text follows. "  a  b " gives "a
  // b": the leading run finds `out` empty, and the trailing one is never paid.
  bool pending_blank = false;
  size_t i = 0;
  while (i < text.size()) {
    // One sequence at a time; a byte that starts none is copied as it is.
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t len = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    if (i + len > text.size()) len = 1;
    std::u32string cp = utf8_decode(text.substr(i, len));
    // On a failed decode only one byte is consumed, so that a valid character right after a broken
    // lead byte is still read on its own.
    if (cp.size() != 1 || cp[0] == 0xfffd) len = 1;
    if (len == 1 ? text_util_is_space(lead) : text_util_is_space(cp[0])) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace quorvanel
