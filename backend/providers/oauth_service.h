// backend/providers/oauth_service.h: the connected accounts of the git hosting platforms
// (GitHub, Gitee, GitLab: the public one or one self-hosted instance): the OAuth apps the user
// registered, the authorisation-code flow, personal access tokens, token refresh, the
// account's repositories, the local public SSH keys, and the token of a remote url for the git
// service's pushes and pulls.
//
// App settings (`oauth_apps`) and connections (`git_connections`) live in config.yaml; every
// change goes through config().modify, so changes are serialised, saved atomically with
// owner-only permissions and never written over a config.yaml that failed to load. Tokens
// never leave through the views: only find_token_for_url hands one out.
//
// Secrets stay out of texts: every error text and log line has the access, refresh and
// personal tokens, the client secret and the authorisation code of the call masked, and no
// platform address is logged or shown with its query (Gitee's calls carry the token there).
//
// Issued OAuth states are kept in memory for GitPlatformSettings::state_ttl (10 minutes) and
// at most kMaxOAuthStates at once (the oldest goes first); a callback uses its state up.
//
//   auto link = oauth_service::get_auth_url("github");     // {url, state} for the browser
//   nlohmann::json view = oauth_service::exchange_code("github", code, state);
//   auto token = oauth_service::find_token_for_url("https://github.com/me/repo.git");
//
// Threads: any thread but the event loop (config.yaml, the platform calls of up to 30 s and
// the SSH folder all block); the state table has one lock.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvanel::oauth_service {

// A refusal or failure of an operation; what() is the user-facing text (secrets masked).
class OAuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The platforms' public addresses and the rules for addresses the user gives: a process-wide
// record (backend/utils/process_object.h), made on first use with these defaults.
struct GitPlatformSettings {
  std::string github_web = "https://github.com";
  std::string github_api = "https://api.github.com";
  std::string gitee = "https://gitee.com";
  std::string gitlab = "https://gitlab.com";
  // A self-hosted GitLab address must be https; this lets http://127.0.0.1 (and localhost,
  // [::1]) through as well, for loopback test servers.
  bool allow_loopback_http = false;
  std::chrono::milliseconds state_ttl{std::chrono::minutes(10)};
  std::chrono::milliseconds exchange_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds api_timeout{std::chrono::seconds(15)};
};

inline constexpr std::size_t kMaxOAuthStates = 64;

// The issued OAuth states: a process-wide object (made on first use, empty).
class OAuthStateTable {
 public:
  using Clock = std::chrono::steady_clock;
  // Remembers `state` for `platform`; beyond kMaxOAuthStates the oldest is forgotten.
  void issue(const std::string& state, const std::string& platform, Clock::time_point now = Clock::now());
  // True when `state` was issued for `platform` less than `ttl` ago and not used yet; the
  // state is used up (or dropped when expired) either way.
  bool consume(const std::string& state, const std::string& platform, std::chrono::milliseconds ttl,
               Clock::time_point now = Clock::now());
  std::size_t size() const;

 private:
  struct Issued {
    std::string state;
    std::string platform;
    Clock::time_point at;
  };
  mutable std::mutex mu_;
  std::vector<Issued> issued_;  // oldest first
};

// One row of the platform table, its addresses resolved with the settings (and, for gitlab, a
// stored self-hosted instance).
struct PlatformConfig {
  std::string platform;       // github, gitee, gitlab
  std::string name;           // GitHub, Gitee, GitLab
  std::string authorize_url;
  std::string token_url;
  std::string api_base;
  std::string user_path;
  std::string repos_path;     // with its query
  std::string scope;
  std::string token_form;     // "oauth2" or "username"
  std::string domain;         // web host, with its port when it has one
};

// Throws OAuthError "不支持的平台: {platform}".
PlatformConfig platform_config(const std::string& platform);

// {client_id, has_secret, instance_url}; never the secret.
nlohmann::json get_oauth_app_config(const std::string& platform);
// An empty secret (or instance address) keeps the stored one. A gitlab instance address that
// is not https is refused.
void save_oauth_app_config(const std::string& platform, const std::string& client_id, const std::string& client_secret,
                           const std::string& instance_url);

// The callback address base: the loopback address the backend is bound to
// (KELVORY_DESKTOP_BASE_URL when it names a loopback http address, else 127.0.0.1 and
// KELVORY_PORT or 38000), never a client's Host header.
std::string callback_base();
std::string callback_url(const std::string& platform);

struct AuthUrl {
  std::string url;
  std::string state;
};
AuthUrl get_auth_url(const std::string& platform);

// The callback: checks and uses up the state, exchanges the code, reads the account and stores
// a new connection. Answers the connection's view.
nlohmann::json exchange_code(const std::string& platform, const std::string& code, const std::string& state);
// {ok: true, username}.
nlohmann::json refresh_token(const std::string& connection_id);
// {id, platform, username, avatar_url, auth_method}.
nlohmann::json connect_with_pat(const std::string& platform, const std::string& token, const std::string& instance_url);
// The connection views, in list order.
nlohmann::json get_connections();
void remove_connection(const std::string& connection_id);
// {username, avatar_url} of the account the token belongs to.
nlohmann::json get_user_info(const std::string& platform, const std::string& token);
// Repository entries of the platform's first connection (first page, at most 50).
nlohmann::json get_repos(const std::string& platform);
// {keys, ssh_dir} of the `.pub` files in ~/.ssh (the first 256 by name; a file over 16 KiB or
// holding a private key is passed over).
nlohmann::json detect_ssh_keys();

struct UrlToken {
  std::string token;
  std::string platform;
  std::string username;
};
// The first connection whose platform domain is the url's host.
std::optional<UrlToken> find_token_for_url(const std::string& url);
// {id, platform, username, avatar_url} of that connection, or null.
nlohmann::json get_connection_for_url(const std::string& url);

// The lower-case host of a remote url ("https://u@Host:8443/x" -> "host:8443" with the port,
// "git@host:team/x.git" -> "host"); "" when there is none. `with_port` keeps a port.
std::string remote_host(const std::string& url, bool with_port);

}  // namespace quorvanel::oauth_service
