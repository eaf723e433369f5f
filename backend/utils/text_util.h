// backend/utils/text_util.h: small text helpers shared by every module.
//
// Threads: any thread (no shared state).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

// Without leading and trailing ASCII whitespace (" \t\r\n\f\v").
std::string trim(std::string_view s);
// The pieces between the separators, empty ones included ("a::b" by ':' is "a", "", "b").
std::vector<std::string> split_on(std::string_view s, char sep);
// The same pieces as views into `s` ("a\n" by '\n' is "a", "").
std::vector<std::string_view> split_views(std::string_view s, char sep);
// ASCII lower case.
std::string to_lower(std::string_view s);
// ASCII upper case.
std::string to_upper(std::string_view s);
// Non-empty and only the ASCII digits 0-9.
bool all_digits(std::string_view s);
// Equal when compared without regard to ASCII case (header names, methods, schemes).
bool iequals(std::string_view a, std::string_view b);
// UTF-8 text with every run of white space (ASCII and the Unicode spaces: no-break space,
// ideographic space, line and paragraph separators, ...) made one blank, and none at the
// ends; bytes that start no valid sequence count as text.
std::string collapse_whitespace(std::string_view text);
// The parts with `separator` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace quorvanel
