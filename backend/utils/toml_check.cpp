/*
 * Parses a whole TOML text with toml++ and reports either the first syntax error or the keys of
 * one table. Parse errors are caught here and become return values.
 */
#include "backend/utils/toml_check.h"

#include <algorithm>

#include <toml++/toml.h>

namespace quorvanel {

std::optional<std::string> toml_syntax_error(std::string_view text) {
  try {
    (void)toml::parse(text);
    return std::nullopt;
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return std::string(e.description()) + " (line " + std::to_string(begin.line) + ", column " +
           std::to_string(begin.column) + ")";
  }
}

std::optional<std::vector<std::string>> toml_table_keys(std::string_view text, const std::vector<std::string>& path) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  const toml::table* table = &doc;
  for (const auto& part : path) {
    const toml::node* next = table->get(part);
    // A missing key and a value that is not a table both end as null, which gives an empty list;
    // nullopt is left for text that does not parse.
    table = next ? next->as_table() : nullptr;
    if (!table) return std::vector<std::string>{};
  }
  // toml++ keeps a table's keys sorted; the document order is the order of their sources.
  std::vector<std::pair<toml::source_position, std::string>> keys;
  for (const auto& [key, node] : *table) keys.emplace_back(key.source().begin, std::string(key.str()));
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& k : keys) out.push_back(std::move(k.second));
  return out;
}

}  // namespace quorvanel
