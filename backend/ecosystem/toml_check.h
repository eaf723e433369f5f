// backend/ecosystem/toml_check.h: whether a TOML text parses, checked before a generated
// TOML file is written. The TOML parser stays behind this header (it is heavy to compile).
//
// Threads: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvanel {

// nullopt when `text` is a valid TOML document; else the parser's description of the first
// error with its line and column ("... (line 3, column 7)").
std::optional<std::string> toml_syntax_error(std::string_view text);

}  // namespace quorvanel
