#include "backend/utils/json_io.h"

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

}  // namespace quorvanel
