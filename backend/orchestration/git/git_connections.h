// backend/orchestration/git/git_connections.h: what the git routes need of the connected
// git-platform accounts (GitHub, Gitee, GitLab) kept by the integrations.
//
// GitConnectionLookup is a process-wide record (backend/utils/process_object.h) that start-up
// makes with the integrations' lookups; until it does, no url has a token or a connection, so
// pushes and pulls go without credentials and git answers with its own message.
//
// Threads: any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>

namespace quorvanel::git_connections {

struct GitToken {
  std::string token;
  std::string platform;  // "github", "gitee" or "gitlab"
  std::string username;
};

struct GitConnectionLookup {
  // The token of the first connected account whose platform host is the url's host.
  std::function<std::optional<GitToken>(const std::string& url)> find_token_for_url;
  // {id, platform, username, avatar_url} of the first connected account matching the url, never
  // the token; a null value for none.
  std::function<nlohmann::json(const std::string& url)> get_connection_for_url;
};

// nullopt for an empty url, no match, or no lookup installed.
std::optional<GitToken> find_token_for_url(const std::string& url);
// null for an empty url, no match, or no lookup installed.
nlohmann::json get_connection_for_url(const std::string& url);

}  // namespace quorvanel::git_connections
