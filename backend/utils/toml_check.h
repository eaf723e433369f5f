// backend/utils/toml_check.h: what a TOML parser says of a text: whether it parses, and the
// keys of one of its tables. The parser stays behind this header (it is heavy to compile);
// toml_text.h edits TOML text without it.
//
// Threads: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

// nullopt when `text` is a valid TOML document; else the parser's description of the first
// error with its line and column ("... (line 3, column 7)").
std::optional<std::string> toml_syntax_error(std::string_view text);

// The keys of the table at `path` ({"mcp_servers"}: the names below [mcp_servers], however
// they were written: bare, quoted, as dotted keys or an inline table), in document order;
// empty when there is no table there. nullopt when `text` does not parse.
std::optional<std::vector<std::string>> toml_table_keys(std::string_view text, const std::vector<std::string>& path);

}  // namespace quorvanel
