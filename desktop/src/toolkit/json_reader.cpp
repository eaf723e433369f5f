// desktop/src/toolkit/json_reader.cpp
#include "desktop/src/toolkit/json_reader.h"

#include <set>

namespace quorvanel::json_reader {

using nlohmann::json;

namespace {

// Parses small JSON records strictly and reports each failure as an error text. The path is
// parse_record for the whole text, expect_object to make sure the value is a map, then one field
// reader per key; type_name supplies the found kind for their messages. The readers don't check
// the container themselves: on a value that isn't an object, find yields the end iterator, so
// skipping expect_object turns a wrong kind into a misleading "missing field".
std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point number";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

Result<json> parse_record(std::string_view text) {
  std::set<std::string> top_keys;
  std::string duplicate;
  bool top_is_object = false;
  auto cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 0 && event == json::parse_event_t::object_start) top_is_object = true;
    // Keys of the top object arrive at depth 1 and nested ones deeper, so {"a":1,"b":{"a":2}}
    // passes while {"a":1,"a":2} records "a". Only the first repeated key is kept for the message.
    if (top_is_object && depth == 1 && event == json::parse_event_t::key && duplicate.empty()) {
      const std::string key = parsed.get<std::string>();
      if (!top_keys.insert(key).second) duplicate = key;
    }
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true);
    // Tested after the parse has finished, so a syntax error anywhere in the text is reported in
    // preference to a duplicate.
    if (!duplicate.empty()) return err("duplicate field `" + duplicate + "`");
    return value;
  } catch (const json::exception& e) {
    return err(e.what());
  }
}

Result<void> expect_object(const json& value, const char* what) {
  if (!value.is_object())
    return err("invalid type: " + type_name(value) + ", expected " + what);
  return success();
}

Result<std::string> required_string(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return err(std::string("missing field `") + key + "`");
  if (!it->is_string())
    return err("invalid type: " + type_name(*it) + ", expected a string for `" + key + "`");
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return err("invalid type: " + type_name(*it) + ", expected a string for `" + key + "`");
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::uint64_t> required_u64(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return err(std::string("missing field `") + key + "`");
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned; this branch accepts signed values set by
  // code. A negative number or a float such as 1.0 falls through to the error.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return err("invalid type: " + type_name(*it) + ", expected an unsigned integer for `" + key +
             "`");
}

}  // namespace quorvanel::json_reader
