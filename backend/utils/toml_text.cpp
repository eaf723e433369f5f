/*
 * Finds where each TOML statement starts and ends without evaluating any value, and turns values
 * into TOML text. The splitter cuts the text into line views, then walks them with a line number
 * and a column: a key reader takes headers and the left side of pairs, and a value skipper moves
 * the line number past whatever a value spans. The skippers track only strings, comments and
 * brackets, which is enough to find a value's end. The line views point into the caller's text, so
 * that text must outlive them.
 */
#include "backend/utils/toml_text.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "backend/utils/json_io.h"

namespace quorvanel {
namespace {

using TomlLines = std::vector<std::string_view>;

bool toml_is_blank(char c) { return c == ' ' || c == '\t'; }

size_t toml_skip_blanks(std::string_view s, size_t p) {
  while (p < s.size() && toml_is_blank(s[p])) ++p;
  return p;
}

bool toml_is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Writes one code point as one to four bytes, six payload bits in each byte after the first.
// U+00E9 takes the second branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void toml_append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Callers pass at most eight digits, which fit the 32 bits an unsigned long has at least, so the
// shift drops nothing. "1b" gives 1, then 16 | 11 = 27.
bool toml_hex_value(std::string_view digits, unsigned long& value) {
  value = 0;
  for (char c : digits) {
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<unsigned long>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned long>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned long>(c - 'A' + 10);
    else return false;
  }
  return true;
}

// A quoted key at s[p] (a '"' or '\''), unescaped; p moves past its closing quote.
std::optional<std::string> toml_quoted_key(std::string_view s, size_t& p) {
  const char quote = s[p++];
  std::string out;
  while (p < s.size()) {
    const char c = s[p++];
    if (c == quote) return out;
    // A single-quoted (literal) key has no escapes, so a backslash in it is an ordinary character.
    if (c != '\\' || quote == '\'') {
      out += c;
      continue;
    }
    if (p >= s.size()) return std::nullopt;
    const char e = s[p++];
    switch (e) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'e': out += '\x1b'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'x':
      case 'u':
      case 'U': {
        const size_t len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        unsigned long cp = 0;
        // The length is tested first because substr would silently shorten the digits at the end
        // of the line, and a cut-off escape would pass as a smaller number.
        if (p + len > s.size() || !toml_hex_value(s.substr(p, len), cp) || cp > 0x10FFFF) return std::nullopt;
        toml_append_utf8(out, cp);
        p += len;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// A (dotted) key starting at s[p]; p moves past it and the blanks after it.
std::optional<std::vector<std::string>> toml_key_path(std::string_view s, size_t& p) {
  // For `a . "b.c" = 1` this gives {"a", "b.c"} with p on the '='. A dot inside quotes stays in
  // its part; only a dot outside them starts another.
  std::vector<std::string> parts;
  while (true) {
    p = toml_skip_blanks(s, p);
    if (p >= s.size()) return std::nullopt;
    if (s[p] == '"' || s[p] == '\'') {
      auto part = toml_quoted_key(s, p);
      if (!part) return std::nullopt;
      parts.push_back(std::move(*part));
    } else {
      const size_t start = p;
      while (p < s.size() && toml_is_bare_key_char(s[p])) ++p;
      // No bare character here means an empty part, as in `a..b` or `a. = 1`.
      if (p == start) return std::nullopt;
      parts.emplace_back(s.substr(start, p - start));
    }
    p = toml_skip_blanks(s, p);
    if (p < s.size() && s[p] == '.') {
      ++p;
      continue;
    }
    return parts;
  }
}

// Skips the string value whose opening quote is at lines[ln][col]; (ln, col) end after its
// closing quote. False when it is not closed.
bool toml_skip_string(const TomlLines& lines, size_t& ln, size_t& col) {
  std::string_view s = lines[ln];
  const char quote = s[col];
  const bool basic = quote == '"';
  // An empty string `""` has no third quote, so it takes the single-line path and closes at once.
  const bool multi = col + 2 < s.size() && s[col + 1] == quote && s[col + 2] == quote;
  if (!multi) {
    ++col;
    while (col < s.size()) {
      const char c = s[col];
      if (basic && c == '\\') {
        // Steps over the escaped character too, so `\"` does not close the string. A backslash at
        // the end of the line leaves col past the end, and the string counts as unclosed.
        col += 2;
        continue;
      }
      ++col;
      if (c == quote) return true;
    }
    return false;
  }
  col += 3;
  while (true) {
    s = lines[ln];
    if (col >= s.size()) {
      if (++ln >= lines.size()) return false;
      col = 0;
      continue;
    }
    const char c = s[col];
    if (basic && c == '\\') {
      col += 2;  // past the end of the line for a line-ending backslash
      continue;
    }
    if (c != quote) {
      ++col;
      continue;
    }
    // Quotes are taken as a whole run because a multi-line string may end in quotes of its own: in
    // `"""a""""` the run is four, one of content and three that close. A run of one or two is
    // content, and the scan goes on.
    size_t run = 0;
    while (col + run < s.size() && s[col + run] == quote) ++run;
    col += run;
    if (run >= 3) return true;
  }
}

// Skips the value that starts at lines[ln][col]; ln ends on the value's last line. False
// when a string or bracket in it is not closed.
bool toml_skip_value(const TomlLines& lines, size_t& ln, size_t col) {
  // Counts open brackets of both kinds together. With `a = [1,` followed by `2]`, depth is 1 at
  // the end of the first line, so the scan moves on; the `]` brings it back to 0 and the second
  // line's end finishes the value.
  int depth = 0;
  while (ln < lines.size()) {
    std::string_view s = lines[ln];
    if (col >= s.size()) {
      if (depth == 0) return true;
      ++ln;
      col = 0;
      continue;
    }
    const char c = s[col];
    if (c == '"' || c == '\'') {
      // Strings are skipped whole, so a bracket or '#' inside one changes neither depth nor the
      // end of the value.
      if (!toml_skip_string(lines, ln, col)) return false;
      continue;
    }
    if (c == '#') {
      if (depth == 0) return true;
      // Within open brackets a comment ends only its line; the value goes on below it.
      col = s.size();
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    // A closing bracket with none open leaves depth at 0, so it can't go negative and hide the end
    // of the value.
    if ((c == ']' || c == '}') && depth > 0) --depth;
    ++col;
  }
  return false;
}

}  // namespace

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // The range test below needs the unsigned value: where char is signed, bytes from 0x80 up are
    // negative and UTF-8 text would be escaped as control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else if ((c < 0x20 && ch != '\t') || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string toml_value_text(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  // Must come before the is_number test, which is true for floats as well.
  if (v.is_number_float()) return format_python_float(v.get<double>());
  if (v.is_number()) return v.dump();
  return dump_line(v);
}

std::vector<std::string_view> toml_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    // Takes "\r\n" as one ending; otherwise every such line would be followed by an empty one and
    // the line numbers would drift.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::optional<std::vector<TomlStatement>> toml_statements(std::string_view text) {
  const TomlLines lines = toml_lines(text);
  std::vector<TomlStatement> out;
  // Path of the latest header, put in front of each pair's key. It is empty until the first
  // header, so top-level pairs have just their own key.
  std::vector<std::string> table;
  for (size_t ln = 0; ln < lines.size(); ++ln) {
    std::string_view s = lines[ln];
    size_t p = toml_skip_blanks(s, 0);
    if (p >= s.size() || s[p] == '#') continue;
    if (s[p] == '[') {
      const bool array = p + 1 < s.size() && s[p + 1] == '[';
      p += array ? 2 : 1;
      auto key = toml_key_path(s, p);
      if (!key || p >= s.size() || s[p] != ']') return std::nullopt;
      if (array && (p + 1 >= s.size() || s[p + 1] != ']')) return std::nullopt;
      // Copied before the key is moved into the statement on the next line. Repeated `[[x]]`
      // headers all give the same path, so the path alone does not tell their entries apart.
      table = *key;
      out.push_back({array ? TomlStatement::Kind::kArrayTable : TomlStatement::Kind::kTable, std::move(*key), ln, ln});
      continue;
    }
    auto key = toml_key_path(s, p);
    if (!key || p >= s.size() || s[p] != '=') return std::nullopt;
    const size_t first = ln;
    if (!toml_skip_value(lines, ln, toml_skip_blanks(s, p + 1))) return std::nullopt;
    std::vector<std::string> path = table;
    path.insert(path.end(), key->begin(), key->end());
    out.push_back({TomlStatement::Kind::kKeyValue, std::move(path), first, ln});
  }
  return out;
}

}  // namespace quorvanel
