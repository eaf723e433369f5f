// backend/utils/toml_text.h: TOML text written and read by hand, for files that are edited in
// place rather than generated whole (a user's own config file, where comments and layout
// must survive): strings quoted as TOML requires, and the statements of a document with the
// lines they span and their full key paths.
//
// toml_check.h holds the parser that says whether the result is valid TOML.
//
// Threads: any (no shared state).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

// A TOML basic string, quotes included: backslash, double quote and line feed get their short
// escapes; the other characters TOML does not allow raw in a basic string (U+0000 to U+001F
// but tab, and U+007F) are written as \uXXXX, so no value can break the document's syntax.
std::string toml_basic_string(std::string_view text);

// A JSON value as text for a TOML string: a string as it is, true/false as True/False, null as
// None, numbers as written in JSON (floats with a point), lists and objects as one-line JSON.
std::string toml_value_text(const nlohmann::ordered_json& value);

// The lines of a text, split at "\n", "\r\n" and "\r" (a final line ending gives no empty
// last line). The line numbers of TomlStatement count these.
std::vector<std::string_view> toml_lines(std::string_view text);

// One statement of a TOML document: a table header, an array-of-tables header, or a key/value
// pair (a value may span lines: arrays, multi-line strings).
struct TomlStatement {
  enum class Kind { kTable, kArrayTable, kKeyValue };
  Kind kind = Kind::kKeyValue;
  // The full key path, keys unquoted and unescaped: a header's own key, or the path of the
  // table the pair is in followed by the pair's (possibly dotted) key. `[mcp_servers.fs]`,
  // `[mcp_servers."fs"]` and `[ mcp_servers . 'fs' ]` all give {"mcp_servers", "fs"}.
  std::vector<std::string> path;
  size_t first_line = 0;
  size_t last_line = 0;
};

// The statements in document order. Lines that hold nothing but blanks or a comment belong
// to no statement. nullopt when the text can't be split: an unterminated string, a key that
// can't be read, a line that is neither a header, a key/value pair, a comment nor blank.
// Whether the values themselves are valid is left to the parser (toml_syntax_error).
std::optional<std::vector<TomlStatement>> toml_statements(std::string_view text);

}  // namespace quorvanel
