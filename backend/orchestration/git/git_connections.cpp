/*
 * Asks the process-wide lookup record about a url and turns an empty url, a missing callback or an
 * unusable answer into "none".
 */
#include "backend/orchestration/git/git_connections.h"

#include <nlohmann/json.hpp>

#include "backend/utils/process_object.h"


namespace quorvanel::git_connections {

std::optional<GitToken> find_token_for_url(const std::string& url) {
  if (url.empty()) return std::nullopt;
  const GitConnectionLookup& lookup = process_object<GitConnectionLookup>();
  if (!lookup.find_token_for_url) return std::nullopt;
  auto found = lookup.find_token_for_url(url);
  // A match without a token counts as no match.
  if (found && found->token.empty()) return std::nullopt;
  return found;
}

nlohmann::json get_connection_for_url(const std::string& url) {
  if (url.empty()) return nullptr;
  const GitConnectionLookup& lookup = process_object<GitConnectionLookup>();
  if (!lookup.get_connection_for_url) return nullptr;
  nlohmann::json found = lookup.get_connection_for_url(url);
  if (!found.is_object()) return nullptr;
  // Done whatever the callback returned, so the token never leaves here; the object check above
  // must come first, as erasing by key throws on other JSON types.
  found.erase("token");
  return found;
}

}  // namespace quorvanel::git_connections
