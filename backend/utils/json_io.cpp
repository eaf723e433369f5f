#include "backend/utils/json_io.h"

#include <nlohmann/json.hpp>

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

template <class J>
void write_line(const J& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += J(it.key()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      out += ": ";
      write_line(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      write_line(e, out);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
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

std::string dump_line(const nlohmann::json& value) {
  std::string out;
  write_line(value, out);
  return out;
}
std::string dump_line(const nlohmann::ordered_json& value) {
  std::string out;
  write_line(value, out);
  return out;
}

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
