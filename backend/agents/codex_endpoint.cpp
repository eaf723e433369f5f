/*
 * Brings a typed endpoint address to one form and derives from it the request URL, the choice
 * between default and custom endpoint, and the check made before the address enters a TOML string.
 * The other helpers build on normalize_codex_base_url or expect its result, so callers of
 * is_safe_codex_override_url normalise first. An empty string stands for "no address given".
 */
#include "backend/agents/codex_endpoint.h"

#include "backend/utils/text_util.h"

namespace quorvanel {

std::string normalize_codex_base_url(const std::optional<std::string>& base_url) {
  if (!base_url) return {};
  std::string value = trim(*base_url);
  while (!value.empty() && value.back() == '/') value.pop_back();
  if (value.empty()) return {};
  // Pieces of the value split at "/": scheme, "", host, then the path segments.
  size_t piece = 0, start = 0;
  for (;;) {
    const size_t slash = value.find('/', start);
    const std::string_view part =
        std::string_view(value).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (piece >= 3 && part == "v1") return value;
    if (slash == std::string::npos) break;
    start = slash + 1;
    ++piece;
  }
  return value + "/v1";
}

bool is_codex_custom_base_url(const std::optional<std::string>& base_url) {
  const std::string normalized = normalize_codex_base_url(base_url);
  return !normalized.empty() && normalized != DEFAULT_OPENAI_BASE_URL;
}

std::string codex_responses_url(const std::optional<std::string>& base_url) {
  std::string normalized = normalize_codex_base_url(base_url);
  if (normalized.empty()) normalized = DEFAULT_OPENAI_BASE_URL;
  return normalized + "/responses";
}

bool is_safe_codex_override_url(std::string_view normalized) {
  for (unsigned char c : normalized)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
  const std::string lower = to_lower(normalized);
  size_t host = 0;
  if (lower.rfind("https://", 0) == 0) host = 8;
  else if (lower.rfind("http://", 0) == 0) host = 7;
  else return false;
  return host < lower.size() && lower[host] != '/';
}

}  // namespace quorvanel
