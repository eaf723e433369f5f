/*
 * Runs the text through the toml++ parser, drops the parsed document, and turns a parse exception
 * into one message with its position.
 */
#include "backend/ecosystem/toml_check.h"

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

}  // namespace quorvanel
