/*
 * Turns YAML text into JSON values and JSON values back into YAML. Reading goes from YAML::Load to
 * node_to_json, which walks the node tree recursively and hands scalars to scalar_to_json;
 * untagged text then reaches resolve_plain, which tries null, boolean, integer and float in turn
 * and keeps the rest as text. Writing goes from dump_block_yaml through the recursive emit, whose
 * emit_text asks the same resolve_plain whether a text needs quotes. A change to what the
 * resolvers accept therefore changes the quoting too, which keeps the two directions in agreement.
 */
#include "backend/foundation/settings/yaml_json.h"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace quorvanel {
namespace {

using nlohmann::json;

// A base other than 2, 8 or 16 is tested as decimal. isxdigit is given an unsigned char because a
// negative char, such as a byte of UTF-8 text, would be undefined behaviour there.
bool is_digit(char c, int base) {
  if (base == 2) return c == '0' || c == '1';
  if (base == 8) return c >= '0' && c <= '7';
  if (base == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  return c >= '0' && c <= '9';
}

// An integer in YAML 1.1 form: [-+]? then 0b..., 0x..., 0 followed by octal digits, or
// decimal; '_' separators are allowed after the first digit.
std::optional<json> resolve_int(std::string_view s) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  int base = 10;
  // A prefix counts only with something behind it: a bare "0x" drops to the octal branch, fails on
  // the x and stays text, while a lone "0" is decimal. "017" is read in base 8 and gives 15; "08"
  // holds a digit octal does not have and also stays text.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'x')) {
    base = body[1] == 'b' ? 2 : 16;
    body.remove_prefix(2);
  } else if (body.size() > 1 && body[0] == '0') {
    base = 8;
    body.remove_prefix(1);
  }
  std::string digits;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // After a prefix an underscore may come first, as in 0x_1F, because the prefix already
    // supplied the first digit. In decimal a leading one is refused, so "_1" stays text.
    if (c == '_' && (i > 0 || base != 10)) continue;
    if (!is_digit(c, base)) return std::nullopt;
    digits += c;
  }
  // Reached by texts such as "0_", where the prefix leaves nothing but separators.
  if (digits.empty()) return std::nullopt;
  errno = 0;
  unsigned long long mag = std::strtoull(digits.c_str(), nullptr, base);
  if (errno == ERANGE) return json(std::strtod((neg ? "-" + digits : digits).c_str(), nullptr));
  if (!neg) {
    // Signed is preferred when the value fits. 9223372036854775808 is one too large for it and
    // stays exact as an unsigned number.
    if (mag <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
      return json(static_cast<int64_t>(mag));
    return json(static_cast<uint64_t>(mag));
  }
  // The negative range reaches one further than the positive one. For -9223372036854775808 the
  // unsigned subtraction wraps to the same bit pattern, so the magnitude is never negated as a
  // signed number, which would overflow.
  if (mag <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + 1ULL)
    return json(static_cast<int64_t>(0 - mag));
  return json(-static_cast<double>(mag));
}

// A float in YAML 1.1 form: digits with a dot and an optional signed exponent, .inf, .nan.
std::optional<json> resolve_float(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return json(neg ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity());
  // The whole text is compared here, sign included, so "-.nan" is not a number and stays text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return json(std::numeric_limits<double>::quiet_NaN());
  size_t i = 0;
  std::string text = neg ? "-" : "";
  bool leading_digit = false;
  while (i < body.size() && (is_digit(body[i], 10) || (body[i] == '_' && leading_digit))) {
    if (body[i] != '_') text += body[i];
    leading_digit = true;
    ++i;
  }
  // The dot is what makes a float: "1e5" stops here and ends as text, which is why format_float
  // has to put a dot into its output.
  if (i >= body.size() || body[i] != '.') return std::nullopt;
  text += '.';
  ++i;
  bool frac_digit = false;
  while (i < body.size() && (is_digit(body[i], 10) || body[i] == '_')) {
    if (body[i] != '_') {
      text += body[i];
      frac_digit = true;
    }
    ++i;
  }
  // ".5" and "5." both pass with digits on one side; a lone "." does not.
  if (!leading_digit && !frac_digit) return std::nullopt;
  if (i < body.size()) {
    if (body[i] != 'e' && body[i] != 'E') return std::nullopt;
    // The exponent needs a sign and at least one digit after it: "1.5e+3" gives 1500, while
    // "1.5e3" and "1.5e+" stay text.
    if (i + 2 >= body.size() || (body[i + 1] != '-' && body[i + 1] != '+')) return std::nullopt;
    text += 'e';
    text += body[i + 1];
    for (i += 2; i < body.size(); ++i) {
      if (!is_digit(body[i], 10)) return std::nullopt;
      text += body[i];
    }
  }
  return json(std::strtod(text.c_str(), nullptr));
}

// Just these three spellings of each word count, so "yEs" and the single letters y and n stay
// text.
std::optional<json> resolve_bool(std::string_view s) {
  for (const char* t : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})
    if (s == t) return json(true);
  for (const char* f : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})
    if (s == f) return json(false);
  return std::nullopt;
}

// The empty text counts as null, so emit_text has to quote an empty string to keep it a string.
bool is_null_text(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// What a plain scalar means.
json resolve_plain(std::string_view s) {
  if (is_null_text(s)) return nullptr;
  if (auto b = resolve_bool(s)) return *b;
  if (auto i = resolve_int(s)) return *i;
  if (auto f = resolve_float(s)) return *f;
  return std::string(s);
}

json scalar_to_json(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  static const std::string kCore = "tag:yaml.org,2002:";
  // yaml-cpp gives quoted scalars the tag "!", so "123" in quotes leaves here as text before any
  // resolving.
  if (tag == "!" || tag == kCore + "str") return text;
  if (tag.rfind(kCore, 0) == 0) {
    std::string kind = tag.substr(kCore.size());
    // An explicit core tag does not convert freely; the text must already resolve to the named
    // type. The exception is float, which also takes integers: !!float 3 becomes 3.0, while !!int
    // 3.5 throws, as does a core tag not tested below.
    json resolved = resolve_plain(text);
    if (kind == "null" && resolved.is_null()) return nullptr;
    if (kind == "bool" && resolved.is_boolean()) return resolved;
    if (kind == "int" && resolved.is_number_integer()) return resolved;
    if (kind == "float" && resolved.is_number()) return resolved.get<double>();
    throw YamlError("YAML 标签 " + tag + " 与值不符: " + text);
  }
  return resolve_plain(text);
}

// The node as a JSON value of type J (json: keys sorted; ordered_json: keys in file order).
template <class J>
J node_to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar:
      return J(scalar_to_json(node));
    case YAML::NodeType::Sequence: {
      J out = J::array();
      for (const auto& item : node) out.push_back(node_to_json<J>(item));
      return out;
    }
    case YAML::NodeType::Map: {
      J out = J::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar() && !kv.first.IsNull())
          throw YamlError("YAML 映射的键必须是标量");
        // Keys keep their written text and are not resolved, so yes: 1 gets the key "yes" and not
        // a boolean. When a key occurs twice, the later value replaces the earlier one.
        out[kv.first.IsNull() ? std::string("null") : kv.first.Scalar()] = node_to_json<J>(kv.second);
      }
      return out;
    }
  }
  return nullptr;
}

// Shortest text that reads back as the same double, always with a dot (10.0, 1.0e-07).
std::string format_float(double d) {
  // Both special values are handled before dump(), which writes them as null.
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = json(d).dump();
  // dump() may give an exponent without a dot, such as 1e-07, which resolve_float would refuse.
  // The insertion before the e makes it 1.0e-07.
  if (s.find('.') == std::string::npos) {
    size_t e = s.find_first_of("eE");
    if (e == std::string::npos) s += ".0";
    else s.insert(e, ".0");
  }
  return s;
}

// Used for keys as well as values. The string "12" is written in quotes, while "12a" is left to
// the emitter, which adds quotes where YAML syntax itself needs them.
void emit_text(YAML::Emitter& out, const std::string& s) {
  // A plain scalar that would read back as null, a boolean or a number is quoted.
  if (!resolve_plain(s).is_string()) out << YAML::DoubleQuoted << s;
  else out << s;
}

void emit(YAML::Emitter& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      // An empty object has no lines to show in block style, so it is written in flow form as {};
      // empty arrays become [] in the same way.
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        break;
      }
      out << YAML::BeginMap;
      for (auto it = v.begin(); it != v.end(); ++it) {  // json objects iterate sorted
        out << YAML::Key;
        emit_text(out, it.key());
        out << YAML::Value;
        emit(out, it.value());
      }
      out << YAML::EndMap;
      break;
    case json::value_t::array:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        break;
      }
      out << YAML::BeginSeq;
      for (const auto& item : v) emit(out, item);
      out << YAML::EndSeq;
      break;
    case json::value_t::string:
      emit_text(out, v.get_ref<const std::string&>());
      break;
    case json::value_t::boolean:
      out << v.get<bool>();
      break;
    case json::value_t::number_integer:
      out << v.get<int64_t>();
      break;
    case json::value_t::number_unsigned:
      out << v.get<uint64_t>();
      break;
    case json::value_t::number_float:
      out << format_float(v.get<double>());
      break;
    // Null lands here, and so do the remaining JSON types, such as binary, which are written as
    // null.
    default:
      out << YAML::Null;
      break;
  }
}

}  // namespace

// Exceptions of yaml-cpp are turned into YamlError, so callers have one type to catch. The
// YamlError that node_to_json throws is not a YAML::Exception and passes through this handler
// unchanged.
json parse_yaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return node_to_json<json>(root);
  } catch (const YAML::Exception& e) {
    throw YamlError(e.what());
  }
}

nlohmann::ordered_json parse_yaml_ordered(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return node_to_json<nlohmann::ordered_json>(root);
  } catch (const YAML::Exception& e) {
    throw YamlError(e.what());
  }
}

std::string dump_block_yaml(const json& value) {
  YAML::Emitter out;
  out.SetOutputCharset(YAML::EscapeNonAscii);
  out.SetNullFormat(YAML::LowerNull);
  // The two calls set different things and do not override each other: the first picks the words
  // true and false, the second their case.
  out.SetBoolFormat(YAML::TrueFalseBool);
  out.SetBoolFormat(YAML::LowerCase);
  emit(out, value);
  // The emitter records an error instead of throwing it, so the state has to be checked before its
  // text is used.
  if (!out.good()) throw YamlError(out.GetLastError());
  std::string s = out.c_str();
  if (s.empty() || s.back() != '\n') s += '\n';
  return s;
}

}  // namespace quorvanel
