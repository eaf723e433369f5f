// backend/http/query_reader.cpp
#include "backend/http/query_reader.h"

#include <nlohmann/json.hpp>

#include "backend/http/request.h"
#include "backend/http/response.h"
#include "backend/utils/json_io.h"
#include "backend/utils/text_util.h"
#include "backend/utils/utf8.h"

namespace quorvanel::http {

std::optional<std::string> QueryReader::text(const char* name) const { return req_.query_param(name); }

std::string QueryReader::required_text(const char* name, std::size_t min_length) {
  auto raw = req_.query_param(name);
  if (!raw) {
    add({"missing", name, "Field required", std::nullopt});
    return "";
  }
  if (utf8_length(*raw) < min_length) {
    add({"string_too_short", name,
         "String should have at least " + std::to_string(min_length) + (min_length == 1 ? " character" : " characters"),
         *raw, "min_length", static_cast<long long>(min_length)});
  }
  return *raw;
}

std::optional<bool> QueryReader::boolean(const char* name) {
  auto raw = req_.query_param(name);
  if (!raw) return std::nullopt;
  const std::string v = to_lower(*raw);
  for (const char* yes : {"1", "on", "t", "true", "y", "yes"})
    if (v == yes) return true;
  for (const char* no : {"0", "off", "f", "false", "n", "no"})
    if (v == no) return false;
  add({"bool_parsing", name, "Input should be a valid boolean, unable to interpret input", *raw});
  return std::nullopt;
}

int QueryReader::integer(const char* name, int fallback, int lo, int hi) {
  auto raw = req_.query_param(name);
  if (!raw) return fallback;
  const std::string t = trim(*raw);
  const bool negative = !t.empty() && t[0] == '-';
  const std::string digits = negative || (!t.empty() && t[0] == '+') ? t.substr(1) : t;
  if (!all_digits(digits) || digits.size() > 12) {
    add({"int_parsing", name, "Input should be a valid integer, unable to parse string as an integer", *raw});
    return fallback;
  }
  const long long v = std::stoll(digits) * (negative ? -1 : 1);
  if (v < lo) {
    add({"greater_than_equal", name, "Input should be greater than or equal to " + std::to_string(lo), *raw, "ge", lo});
    return fallback;
  }
  if (v > hi) {
    add({"less_than_equal", name, "Input should be less than or equal to " + std::to_string(hi), *raw, "le", hi});
    return fallback;
  }
  return static_cast<int>(v);
}

void QueryReader::check() const {
  if (faults_.empty()) return;
  nlohmann::ordered_json detail = nlohmann::ordered_json::array();
  for (const auto& f : faults_) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["type"] = f.type;
    item["loc"] = nlohmann::ordered_json::array({"query", f.name});
    item["msg"] = f.msg;
    item["input"] = json_or_null<nlohmann::ordered_json>(f.input);
    if (!f.ctx_key.empty()) item["ctx"] = nlohmann::ordered_json{{f.ctx_key, f.ctx_value}};
    detail.push_back(std::move(item));
  }
  throw HttpError::with_ordered_json(422, detail);
}

}  // namespace quorvanel::http
