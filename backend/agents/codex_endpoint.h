// backend/agents/codex_endpoint.h: the base address of an OpenAI-compatible endpoint, as the
// Codex tool wants it.
//
// The Codex tool makes its Responses API calls to "<base>/responses", where the base ends in
// the API's "/v1". Users paste addresses with and without it, with trailing slashes and
// blanks; these helpers bring them to one form. The Codex runner uses them for its
// custom-provider overrides, the provider connection test for the address it probes.
//
//   normalize_codex_base_url(" https://gw.example/ ")  -> "https://gw.example/v1"
//   normalize_codex_base_url("https://gw.example/v1/") -> "https://gw.example/v1"
//   is_codex_custom_base_url("https://api.openai.com") -> false (the default address)
//   codex_responses_url(std::nullopt)                  -> "https://api.openai.com/v1/responses"
//
// Threads: any thread (no state).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvanel {

// The OpenAI API's public root; an instance whose address normalises to it is no custom one.
inline constexpr const char* DEFAULT_OPENAI_BASE_URL = "https://api.openai.com/v1";

// The address trimmed, without trailing "/", with "/v1" appended unless one of its path
// segments (the pieces after scheme, empty piece and host) is exactly "v1"; "" for an empty
// or missing value.
std::string normalize_codex_base_url(const std::optional<std::string>& base_url);
// Whether the normalised address is set and differs from DEFAULT_OPENAI_BASE_URL.
bool is_codex_custom_base_url(const std::optional<std::string>& base_url);
// The normalised address (DEFAULT_OPENAI_BASE_URL when empty) followed by "/responses".
std::string codex_responses_url(const std::optional<std::string>& base_url);

// Whether a normalised address may go into the Codex tool's configuration overrides (TOML
// strings it parses): "http://" or "https://" (any case) and a host, no double quote, no
// backslash, no control character.
bool is_safe_codex_override_url(std::string_view normalized);

}  // namespace quorvanel
