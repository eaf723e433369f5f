/*
 * Writes JSON values as text in several fixed layouts, parses text back under a nesting limit, and
 * reads fields leniently out of loosely typed records. Many functions come in pairs for json and
 * ordered_json that hand on to one template in the anonymous namespace, so a change there reaches
 * both types. Text is made by one of two routes: nlohmann's serializer, whose compact output
 * one_line spaces out, or the recursive json_io_write_styled, which settles key order and float
 * layout itself. The parse functions scan the raw text for depth before the parser sees it.
 */
#include "backend/utils/json_io.h"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/utils/fs_util.h"
#include "backend/utils/text_util.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <vector>

namespace quorvanel {
namespace {

template <class J>
bool truthy(const J& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.template get<bool>();
  // is_number_integer is also true for unsigned values, so the unsigned test comes first and each
  // number is read in the type it is stored in.
  if (v.is_number_unsigned()) return v.template get<uint64_t>() != 0;
  if (v.is_number_integer()) return v.template get<int64_t>() != 0;
  // -0.0 equals 0 and is false; NaN differs from 0 and is true.
  if (v.is_number_float()) return v.template get<double>() != 0;
  // nlohmann's empty() answers false for a string value, even "", so the text itself has to be
  // asked here, before the last line.
  if (v.is_string()) return !v.template get_ref<const std::string&>().empty();
  return !v.empty();  // arrays and objects
}

// The compact text with ", " and ": " between items: one serializer pass, then a space after
// every "," and ":" outside strings (inside them quotes and backslashes arrive escaped).
template <class J>
std::string one_line(const J& v) {
  // For {"a":[1,2]} the pieces copied are {" then a" (the rest of the string), then : and [1, with
  // a space after each, and 2]} as the tail, which gives {"a": [1, 2]}.
  const std::string compact = dump_compact(v);
  const std::string_view text(compact);
  std::string out;
  out.reserve(compact.size() + compact.size() / 8 + 8);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t at = text.find_first_of(",:\"", pos);
    if (at == std::string_view::npos) break;
    out.append(text, pos, at + 1 - pos);
    pos = at + 1;
    if (text[at] != '"') {
      out += ' ';
      continue;
    }
    // A string: up to its closing quote, escaped characters skipped.
    for (;;) {
      size_t end = text.find_first_of("\\\"", pos);
      // With no closing quote the rest is copied as it stands; pos at the end then stops the outer
      // loop and makes the final append add nothing.
      if (end == std::string_view::npos) {
        out.append(text, pos);
        pos = text.size();
        break;
      }
      // A backslash takes the next character with it, so in "a\",b" the \" does not end the string
      // and the comma gets no space. The min keeps the cut inside the text when a backslash is its
      // last character.
      const bool escape = text[end] == '\\';
      const size_t stop = std::min(escape ? end + 2 : end + 1, text.size());
      out.append(text, pos, stop - pos);
      pos = stop;
      if (!escape) break;
    }
  }
  out.append(text, pos);
  return out;
}

// ---- Python-compatible one-line writers (canonical hash text, default json.dumps) ----

struct JsonIoLineStyle {
  const char* item_sep;
  const char* key_sep;
  bool ensure_ascii;
  // False leaves the container's own order, which is sorted for json and insertion order for
  // ordered_json.
  bool sort_keys;
};

// Floats go round dump(), whose layout is not Python's: NaN, for one, would come out as null
// there. An integer 1 stays 1 and a float 1 becomes 1.0, so the stored number type shows in the
// text.
template <class J>
void json_io_write_scalar(const J& v, const JsonIoLineStyle& style, std::string& out) {
  if (v.is_number_float()) {
    out += format_python_float(v.template get<double>());
  } else {
    out += v.dump(-1, ' ', style.ensure_ascii, nlohmann::json::error_handler_t::replace);
  }
}

// Recurses once per nesting level with the same style, so separators and sorting hold at every
// depth. It only appends to `out`, so callers start with an empty string.
template <class J>
void json_io_write_styled(const J& v, const JsonIoLineStyle& style, std::string& out) {
  if (v.is_object()) {
    // Iterators are collected and sorted instead of members, so no subtree is copied and `v` keeps
    // its order.
    std::vector<typename J::const_iterator> items;
    items.reserve(v.size());
    for (auto it = v.cbegin(); it != v.cend(); ++it) items.push_back(it);
    if (style.sort_keys) {
      // std::string compares bytes as unsigned, which for UTF-8 is code point order. json keys
      // arrive sorted already; for ordered_json this step is what removes the insertion order.
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
    }
    out += '{';
    bool first = true;
    for (const auto& it : items) {
      if (!first) out += style.item_sep;
      first = false;
      // Wrapping the key in a JSON string lets the serializer quote and escape it by the same
      // rules as string values.
      out += J(it.key()).dump(-1, ' ', style.ensure_ascii, nlohmann::json::error_handler_t::replace);
      out += style.key_sep;
      json_io_write_styled(it.value(), style, out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += style.item_sep;
      first = false;
      json_io_write_styled(e, style, out);
    }
    out += ']';
  } else {
    json_io_write_scalar(v, style, out);
  }
}

// Hashes depend on these bytes: another separator, key order or float layout would change the hash
// of values that did not change.
constexpr JsonIoLineStyle kJsonIoCanonical{",", ":", false, true};
// {"b":1,"a":[2,3]} held as ordered_json gives {"b": 1, "a": [2, 3]} in this style and
// {"a":[2,3],"b":1} in the canonical one.
constexpr JsonIoLineStyle kJsonIoAscii{", ", ": ", true, false};

template <class J>
bool json_io_equal_unordered(const J& a, const J& b) {
  // Has to precede the type test: a parsed 1 is stored as unsigned and 1.0 as float, so their
  // types alone would make them unequal.
  if (a.is_number() && b.is_number()) return a == b;  // nlohmann compares mixed kinds by value
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Keys are unique within an object, so equal sizes and every key of `a` found in `b` leave no
    // room for an extra key in `b`.
    if (a.size() != b.size()) return false;
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
      auto other = b.find(it.key());
      if (other == b.cend() || !json_io_equal_unordered(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!json_io_equal_unordered(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Nothing is converted: a number at `key` gives the fallback here, while json_text_at writes it
// out.
template <class J>
std::string json_string_at(const J& record, std::string_view key, std::string_view fallback) {
  if (!record.is_object()) return std::string(fallback);
  auto it = record.find(std::string(key));
  if (it == record.end() || !it->is_string()) return std::string(fallback);
  return it->template get<std::string>();
}

// A string comes back raw, without quotes or escapes, so the string "1" and the number 1 give the
// same text.
template <class J>
std::string json_value_text(const J& value, std::string_view null_text) {
  if (value.is_string()) return value.template get<std::string>();
  if (value.is_null()) return std::string(null_text);
  return dump_line(value);
}

template <class J>
std::string json_compact_value_text(const J& value) {
  if (value.is_string()) return value.template get<std::string>();
  if (value.is_null()) return {};
  return dump_compact(value);
}

// The value at `key` of an object, or nullptr when there is none.
template <class J>
const J* json_member(const J& record, std::string_view key) {
  // The pointer reaches into `record` and holds only while the record lives unchanged. A key that
  // holds null gives a pointer to that null, not nullptr.
  if (!record.is_object()) return nullptr;
  auto it = record.find(std::string(key));
  return it == record.end() ? nullptr : &*it;
}

}  // namespace

// The `replace` handler matters: with nlohmann's default one, a string holding invalid UTF-8 makes
// dump() throw; here the bad bytes become U+FFFD.
std::string dump_pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_line(const nlohmann::json& value) { return one_line(value); }
std::string dump_line(const nlohmann::ordered_json& value) { return one_line(value); }

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<size_t> json_depth_exceeded_at(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    switch (text[i]) {
      case '"':
        // To the closing quote; an escaped character is skipped with its backslash.
        for (++i; i < n && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        // i stands on the closing quote and the outer loop steps past it. In an unclosed string i
        // ends at n or just beyond, which also ends the outer loop.
        break;
      case '[':
      case '{':
        // For [[1]] with max_depth 1 the first bracket brings depth to 1 and passes, the second
        // brings it to 2 and the answer is offset 1. A max_depth of 0 admits scalars only.
        if (++depth > max_depth) return i;
        break;
      case ']':
      case '}':
        // A stray closer in broken text would wrap the unsigned depth round to a huge value and
        // make the next bracket look too deep.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

std::string json_too_deep_reason(size_t max_depth) {
  return "JSON nests deeper than " + std::to_string(max_depth) + " levels";
}

std::optional<nlohmann::json> parse_json(std::string_view text, size_t max_depth) {
  if (json_depth_exceeded_at(text, max_depth)) return std::nullopt;
  // The last argument turns exceptions off, so bad text comes back as a discarded value, which the
  // next line turns into nullopt.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}
std::optional<nlohmann::ordered_json> parse_ordered_json(std::string_view text, size_t max_depth) {
  if (json_depth_exceeded_at(text, max_depth)) return std::nullopt;
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

nlohmann::json parse_json_or_throw(std::string_view text, size_t max_depth) {
  // 101 is nlohmann's id for a syntax error, and its byte positions count from 1, hence the + 1 on
  // the offset. Both json types share one parse_error class, so the same catch works for either
  // function.
  if (auto at = json_depth_exceeded_at(text, max_depth))
    throw nlohmann::json::parse_error::create(101, *at + 1, json_too_deep_reason(max_depth), nullptr);
  return nlohmann::json::parse(text);
}
nlohmann::ordered_json parse_ordered_json_or_throw(std::string_view text, size_t max_depth) {
  if (auto at = json_depth_exceeded_at(text, max_depth))
    throw nlohmann::json::parse_error::create(101, *at + 1, json_too_deep_reason(max_depth), nullptr);
  return nlohmann::ordered_json::parse(text);
}

bool json_truthy(const nlohmann::json& value) { return truthy(value); }
bool json_truthy(const nlohmann::ordered_json& value) { return truthy(value); }

// Parts from json_truthy on blank strings: "  " is truthy there but empty here, because the text
// is trimmed first.
bool is_empty_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return true;
    case nlohmann::json::value_t::string: return trim(value.get_ref<const std::string&>()).empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return value.empty();
    case nlohmann::json::value_t::boolean: return !value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    // Integers are read as double too; a large one may be rounded, but never to 0.
    case nlohmann::json::value_t::number_float: return value.get<double>() == 0;
    default: return false;
  }
}

std::string dump_pretty_newline(const nlohmann::json& value) { return dump_pretty(value) + "\n"; }
std::string dump_pretty_newline(const nlohmann::ordered_json& value) { return dump_pretty(value) + "\n"; }

std::string dump_canonical(const nlohmann::json& value) {
  std::string out;
  json_io_write_styled(value, kJsonIoCanonical, out);
  return out;
}
std::string dump_canonical(const nlohmann::ordered_json& value) {
  std::string out;
  json_io_write_styled(value, kJsonIoCanonical, out);
  return out;
}

std::string dump_line_ascii(const nlohmann::json& value) {
  std::string out;
  json_io_write_styled(value, kJsonIoAscii, out);
  return out;
}
std::string dump_line_ascii(const nlohmann::ordered_json& value) {
  std::string out;
  json_io_write_styled(value, kJsonIoAscii, out);
  return out;
}

// Takes the shortest digits from to_chars and places the decimal point itself. `digits` holds them
// without sign or point, and `point` says how many stand before the decimal point; zero or less
// means the number starts with "0.".
std::string format_python_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  // The buffer is ample: a long case such as -2.2250738585072014e-308 takes 24 characters, so the
  // error code needs no check.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // atoi accepts the plus sign and leading zeros. For 1234.5, sci is 1.2345e+03: digits 12345,
  // exponent 3, point 4, which puts the decimal point after 1234.
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // At the edges, 0.0001 has point -3 and stays fixed while 0.00001 has -4 and becomes 1e-05; 1e15
  // has point 16 and stays fixed while 1e16 has 17 and becomes 1e+16.
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      // 0.0012 has digits 12 and point -2, so two zeros go between "0." and 12.
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      // 1200 has digits 12 and point 4, so two zeros and ".0" follow. Zero arrives as the digit 0
      // with point 1 and gives 0.0.
      out += digits;
      out.append(static_cast<size_t>(point - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(point));
      out += '.';
      out += digits.substr(static_cast<size_t>(point));
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  const int shown = point - 1;
  out += shown < 0 ? "e-" : "e+";
  std::string exp_digits = std::to_string(shown < 0 ? -shown : shown);
  // Pads to two exponent digits, as in 1e-05; 1.5e+300 keeps its three.
  if (exp_digits.size() < 2) out += '0';
  out += exp_digits;
  return out;
}

bool json_equal_unordered(const nlohmann::json& a, const nlohmann::json& b) {
  return json_io_equal_unordered(a, b);
}
bool json_equal_unordered(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  return json_io_equal_unordered(a, b);
}

std::string text_field(const nlohmann::json& record, std::string_view key, std::string_view fallback) {
  return json_string_at(record, key, fallback);
}
std::string text_field(const nlohmann::ordered_json& record, std::string_view key, std::string_view fallback) {
  return json_string_at(record, key, fallback);
}

std::string compact_text(const nlohmann::json& value) { return json_compact_value_text(value); }
std::string compact_text(const nlohmann::ordered_json& value) { return json_compact_value_text(value); }

std::string json_text_at(const nlohmann::json& record, std::string_view key) {
  const nlohmann::json* value = json_member(record, key);
  return value ? json_value_text(*value, {}) : std::string();
}
std::string json_text_at(const nlohmann::ordered_json& record, std::string_view key) {
  const nlohmann::ordered_json* value = json_member(record, key);
  return value ? json_value_text(*value, {}) : std::string();
}
std::string compact_text_at(const nlohmann::json& record, std::string_view key) {
  const nlohmann::json* value = json_member(record, key);
  return value ? json_compact_value_text(*value) : std::string();
}
std::string compact_text_at(const nlohmann::ordered_json& record, std::string_view key) {
  const nlohmann::ordered_json* value = json_member(record, key);
  return value ? json_compact_value_text(*value) : std::string();
}

// Returns a reference, never a copy: either into `object`, good only while that lives unchanged,
// or to the shared constant `none`. Calling it on a temporary leaves the result dangling.
const nlohmann::ordered_json& json_array_at(const nlohmann::ordered_json& object, const char* key) {
  static const nlohmann::ordered_json none = nlohmann::ordered_json::array();
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : none;
}

std::string json_text(const nlohmann::json& value, std::string_view null_text) {
  return json_value_text(value, null_text);
}
std::string json_text(const nlohmann::ordered_json& value, std::string_view null_text) {
  return json_value_text(value, null_text);
}

std::optional<std::string> read_json_list_file(const std::filesystem::path& file, std::string_view key,
                                               bool bare_list_ok, std::string_view wrong_shape,
                                               nlohmann::ordered_json& items) {
  // Set first, so `items` is an empty array on every path that finds no list, whatever it held
  // before.
  items = nlohmann::ordered_json::array();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  int err = 0;
  auto text = read_text_file(file, &err);
  if (!text) return std::string(std::strerror(err));
  // The parser would reject blank text, so it has to be caught here to count as an empty list.
  if (trim(*text).empty()) return std::nullopt;
  auto doc = parse_ordered_json(*text);
  if (!doc) return std::string("不是有效的 JSON");
  if (bare_list_ok && doc->is_array()) {
    items = std::move(*doc);
    return std::nullopt;
  }
  if (doc->is_object()) {
    auto it = doc->find(key);
    if (it != doc->end() && it->is_array()) {
      items = std::move(*it);
      return std::nullopt;
    }
    // {} passes as holding no entries. An object with other members but no array under `key`, such
    // as {"x":1}, falls through to `wrong_shape`, as does a bare list when `bare_list_ok` is
    // false.
    if (doc->empty()) return std::nullopt;
  }
  return std::string(wrong_shape);
}

}  // namespace quorvanel
