#include "backend/utils/json_io.h"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/utils/text_util.h"

namespace quorvanel {
namespace {

template <class J>
bool truthy(const J& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.template get<bool>();
  if (v.is_number_unsigned()) return v.template get<uint64_t>() != 0;
  if (v.is_number_integer()) return v.template get<int64_t>() != 0;
  if (v.is_number_float()) return v.template get<double>() != 0;
  if (v.is_string()) return !v.template get_ref<const std::string&>().empty();
  return !v.empty();  // arrays and objects
}

// The compact text with ", " and ": " between items: one serializer pass, then a space after
// every "," and ":" outside strings (inside them quotes and backslashes arrive escaped).
template <class J>
std::string one_line(const J& v) {
  const std::string compact = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
      if (end == std::string_view::npos) {
        out.append(text, pos);
        pos = text.size();
        break;
      }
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

template <class J>
std::string json_string_at(const J& record, std::string_view key, std::string_view fallback) {
  if (!record.is_object()) return std::string(fallback);
  auto it = record.find(std::string(key));
  if (it == record.end() || !it->is_string()) return std::string(fallback);
  return it->template get<std::string>();
}

template <class J>
std::string json_value_text(const J& value, std::string_view null_text) {
  if (value.is_string()) return value.template get<std::string>();
  if (value.is_null()) return std::string(null_text);
  return dump_line(value);
}

}  // namespace

std::string dump_pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_line(const nlohmann::json& value) { return one_line(value); }
std::string dump_line(const nlohmann::ordered_json& value) { return one_line(value); }

std::optional<nlohmann::json> parse_json(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}
std::optional<nlohmann::ordered_json> parse_ordered_json(std::string_view text) {
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

bool json_truthy(const nlohmann::json& value) { return truthy(value); }
bool json_truthy(const nlohmann::ordered_json& value) { return truthy(value); }

bool is_empty_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return true;
    case nlohmann::json::value_t::string: return trim(value.get_ref<const std::string&>()).empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return value.empty();
    case nlohmann::json::value_t::boolean: return !value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return value.get<double>() == 0;
    default: return false;
  }
}

std::string text_field(const nlohmann::json& record, std::string_view key, std::string_view fallback) {
  return json_string_at(record, key, fallback);
}
std::string text_field(const nlohmann::ordered_json& record, std::string_view key, std::string_view fallback) {
  return json_string_at(record, key, fallback);
}

std::string json_text(const nlohmann::json& value, std::string_view null_text) {
  return json_value_text(value, null_text);
}
std::string json_text(const nlohmann::ordered_json& value, std::string_view null_text) {
  return json_value_text(value, null_text);
}

}  // namespace quorvanel
