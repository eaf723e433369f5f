#include "backend/providers/oauth_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "backend/foundation/settings/config.h"
#include "backend/http/request.h"
#include "backend/utils/curl_client.h"
#include "backend/utils/json_io.h"
#include "backend/utils/logger_config.h"
#include "backend/utils/paths.h"
#include "backend/utils/process_object.h"
#include "backend/utils/random_id.h"
#include "backend/utils/mask_values.h"
#include "backend/utils/text_util.h"
#include "backend/utils/time_format.h"
#include "backend/utils/utf8.h"

namespace quorvanel::oauth_service {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const NamedLogger oauth_log{"oauth_service"};

const GitPlatformSettings& platform_settings() { return process_object<GitPlatformSettings>(); }

constexpr std::size_t kMaxPlatformAnswerBytes = 8u * 1024u * 1024u;
constexpr std::size_t kMaxPublicKeyBytes = 16u * 1024u;
constexpr std::size_t kMaxSshKeyFiles = 256;

std::string without_trailing_slash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// An address as it may be shown or logged: without its query.
std::string address_without_query(const std::string& url) { return url.substr(0, url.find('?')); }

json app_record(const std::string& platform) {
  const json apps = config().oauth_apps();
  auto it = apps.find(platform);
  return it != apps.end() && it->is_object() ? *it : json::object();
}

std::string stored_instance_url() { return without_trailing_slash(trim(text_field(app_record("gitlab"), "instance_url"))); }

// "https://host:port/path" -> "host:port" (lower case, user-info dropped); "" without a scheme.
std::string authority_of(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const size_t start = scheme + 3;
  std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  return to_lower(authority);
}

bool is_loopback_host(const std::string& authority) {
  std::string host = authority;
  if (host.starts_with("[")) host = host.substr(0, host.find(']') + 1);
  else host = host.substr(0, host.find(':'));
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// A self-hosted GitLab address the calls may go to (https; loopback http only when allowed).
void check_instance_url(const std::string& url) {
  const std::string authority = authority_of(url);
  const bool https = url.starts_with("https://") && !authority.empty();
  const bool loopback_http = platform_settings().allow_loopback_http && url.starts_with("http://") && is_loopback_host(authority);
  if (!https && !loopback_http) throw OAuthError("GitLab 实例地址必须以 https:// 开头");
}

PlatformConfig make_platform(const std::string& platform) {
  const GitPlatformSettings& s = platform_settings();
  if (platform == "github") {
    const std::string web = without_trailing_slash(s.github_web), api = without_trailing_slash(s.github_api);
    return {platform, "GitHub", web + "/login/oauth/authorize", web + "/login/oauth/access_token", api, "/user",
            "/user/repos?sort=updated&per_page=50", "repo", "oauth2", authority_of(web)};
  }
  if (platform == "gitee") {
    const std::string host = without_trailing_slash(s.gitee);
    return {platform, "Gitee", host + "/oauth/authorize", host + "/oauth/token", host + "/api/v5", "/user",
            "/user/repos?sort=updated&per_page=50", "projects push_code", "username", authority_of(host)};
  }
  if (platform == "gitlab") {
    const std::string public_host = without_trailing_slash(s.gitlab);
    const std::string instance = stored_instance_url();
    const std::string host = !instance.empty() && instance != public_host ? instance : public_host;
    return {platform, "GitLab", host + "/oauth/authorize", host + "/oauth/token", host + "/api/v4", "/user",
            "/projects?membership=true&order_by=updated_at&per_page=50", "api read_repository write_repository", "oauth2",
            authority_of(host)};
  }
  throw OAuthError("不支持的平台: " + platform);
}

// ---- platform calls ----

struct PlatformCall {
  std::string method = "GET";
  std::string url;
  CurlHeaders headers;
  std::string form;  // form-encoded body of a POST
  std::chrono::milliseconds timeout;
  std::vector<std::string> secrets;  // masked in every text
};

// The answer's JSON; OAuthError for a transport failure, a status outside 2xx or a body that is
// not JSON.
json platform_request(const PlatformCall& call) {
  CurlRequest request{.method = call.method, .url = call.url, .headers = call.headers, .body = call.form};
  request.headers.emplace_back("Accept", "application/json");
  if (!call.form.empty()) request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.connect_timeout = call.timeout;
  request.total_timeout = call.timeout;
  request.max_body = kMaxPlatformAnswerBytes;
  const std::string shown = address_without_query(call.url);
  CurlClient client;
  const CurlResponse r = client.perform(request);
  if (!r.ok()) {
    const std::string why = r.failure == CurlFailure::kTimeout || r.failure == CurlFailure::kIdleTimeout
                                ? "请求超时"
                                : "请求失败: " + r.message();
    throw OAuthError(mask_values(why + " (" + shown + ")", call.secrets));
  }
  if (r.status < 200 || r.status > 299)
    throw OAuthError(mask_values("平台返回 HTTP " + std::to_string(r.status) + " (" + shown + ")", call.secrets));
  auto body = parse_json(to_valid_utf8(r.body));
  if (!body) throw OAuthError("平台返回的内容不是 JSON (" + shown + ")");
  return *body;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [key, value] : fields) out += (out.empty() ? "" : "&") + http::url_encode(key) + "=" + http::url_encode(value);
  return out;
}

// A GET of the platform's API with the token as that platform takes it.
json api_get(const PlatformConfig& p, const std::string& path, const std::string& token) {
  PlatformCall call{.url = p.api_base + path, .timeout = platform_settings().api_timeout, .secrets = {token}};
  if (p.platform == "gitee") call.url += std::string(path.find('?') == std::string::npos ? "?" : "&") + "access_token=" + http::url_encode(token);
  else call.headers.emplace_back("Authorization", "Bearer " + token);
  return platform_request(call);
}

std::string error_description(const json& answer) {
  const std::string description = json_text(answer.value("error_description", json()));
  return description.empty() ? json_text(answer["error"]) : description;
}

// now + expires_in seconds, when that is a non-zero number; "" otherwise.
std::string expiry_of(const json& answer) {
  auto it = answer.find("expires_in");
  if (it == answer.end() || !it->is_number() || it->get<double>() == 0) return "";
  const auto in = std::chrono::seconds(static_cast<long long>(it->get<double>()));
  return utc_iso_micros_offset(std::chrono::system_clock::now() + in);
}

json connection_view(const json& c) {
  return {{"id", text_field(c, "id")},
          {"platform", text_field(c, "platform")},
          {"username", text_field(c, "username")},
          {"avatar_url", text_field(c, "avatar_url")},
          {"created_at", text_field(c, "created_at")},
          {"expires_at", text_field(c, "expires_at")},
          {"auth_method", c.contains("auth_method") ? text_field(c, "auth_method") : "oauth"}};
}

void append_connection(const json& connection) {
  config().modify([&](ConfigSettings& s) {
    if (!s.git_connections.is_array()) s.git_connections = json::array();
    s.git_connections.push_back(connection);
  });
}

json repo_entry(const std::string& platform, const json& r) {
  if (platform == "gitlab")
    return {{"name", r.value("path_with_namespace", json())}, {"clone_url", r.value("http_url_to_repo", json())},
            {"ssh_url", r.value("ssh_url_to_repo", json())}, {"private", r.value("visibility", json()) == "private"},
            {"description", r.value("description", json())}};
  const json clone = platform == "gitee" ? json(text_field(r, "html_url") + ".git") : r.value("clone_url", json());
  const json priv = r.value("private", json(false));
  return {{"name", r.value("full_name", json())}, {"clone_url", clone}, {"ssh_url", r.value("ssh_url", json())},
          {"private", priv.is_null() ? json(false) : priv}, {"description", r.value("description", json())}};
}

// The connection whose platform domain is the url's host, first in list order.
std::optional<json> connection_for_url(const std::string& url) {
  if (url.empty()) return std::nullopt;
  const std::string with_port = remote_host(url, true), bare = remote_host(url, false);
  if (bare.empty()) return std::nullopt;
  const json connections = config().git_connections();
  if (!connections.is_array()) return std::nullopt;
  std::map<std::string, std::string> domains;
  for (const json& c : connections) {
    if (!c.is_object()) continue;
    const std::string platform = text_field(c, "platform");
    if (!domains.contains(platform)) {
      try {
        domains[platform] = make_platform(platform).domain;
      } catch (const OAuthError&) {
        domains[platform] = "";
      }
    }
    const std::string& domain = domains[platform];
    if (domain.empty()) continue;
    const bool has_port = domain.find(':') != std::string::npos && !domain.ends_with("]");
    if (domain == (has_port ? with_port : bare)) return c;
  }
  return std::nullopt;
}

}  // namespace

// ---- the state table ----

void OAuthStateTable::issue(const std::string& state, const std::string& platform, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (issued_.size() >= kMaxOAuthStates) issued_.erase(issued_.begin(), issued_.begin() + (issued_.size() - kMaxOAuthStates + 1));
  issued_.push_back({state, platform, now});
}

bool OAuthStateTable::consume(const std::string& state, const std::string& platform, std::chrono::milliseconds ttl,
                              Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::erase_if(issued_, [&](const Issued& i) { return now - i.at >= ttl; });
  auto it = std::find_if(issued_.begin(), issued_.end(), [&](const Issued& i) { return i.state == state; });
  if (it == issued_.end()) return false;
  const bool same_platform = it->platform == platform;
  issued_.erase(it);
  return same_platform;
}

std::size_t OAuthStateTable::size() const {
  std::lock_guard lock(mu_);
  return issued_.size();
}

// ---- operations ----

PlatformConfig platform_config(const std::string& platform) { return make_platform(platform); }

json get_oauth_app_config(const std::string& platform) {
  const json record = app_record(platform);
  return {{"client_id", text_field(record, "client_id")},
          {"has_secret", !text_field(record, "client_secret").empty()},
          {"instance_url", text_field(record, "instance_url")}};
}

void save_oauth_app_config(const std::string& platform, const std::string& client_id, const std::string& client_secret,
                           const std::string& instance_url) {
  const std::string given_instance = without_trailing_slash(trim(instance_url));
  if (platform == "gitlab" && !given_instance.empty()) check_instance_url(given_instance);
  config().modify([&](ConfigSettings& s) {
    if (!s.oauth_apps.is_object()) s.oauth_apps = json::object();
    const json stored = s.oauth_apps.contains(platform) && s.oauth_apps[platform].is_object() ? s.oauth_apps[platform] : json::object();
    json record = {{"client_id", client_id},
                   {"client_secret", client_secret.empty() ? text_field(stored, "client_secret") : client_secret}};
    if (platform == "gitlab") record["instance_url"] = given_instance.empty() ? text_field(stored, "instance_url") : given_instance;
    s.oauth_apps[platform] = std::move(record);
  });
}

std::string callback_base() {
  if (const char* bound = std::getenv("KELVORY_DESKTOP_BASE_URL")) {
    const std::string base = without_trailing_slash(trim(bound));
    if (base.starts_with("http://") && is_loopback_host(authority_of(base)) && base.find('/', 7) == std::string::npos) return base;
  }
  std::string port = "38000";
  if (const char* p = std::getenv("KELVORY_PORT"); p && all_digits(trim(p)) && !trim(p).empty()) port = trim(p);
  return "http://127.0.0.1:" + port;
}

std::string callback_url(const std::string& platform) { return callback_base() + "/api/oauth/" + platform + "/callback"; }

AuthUrl get_auth_url(const std::string& platform) {
  const PlatformConfig p = make_platform(platform);
  const std::string client_id = text_field(app_record(platform), "client_id");
  if (client_id.empty()) throw OAuthError("请先配置 " + p.name + " OAuth App 的 Client ID");
  const std::string state = random_hex(8);
  process_object<OAuthStateTable>().issue(state, platform);
  const std::string query = form_encode(
      {{"client_id", client_id}, {"redirect_uri", callback_url(platform)}, {"scope", p.scope}, {"state", state}, {"response_type", "code"}});
  return {p.authorize_url + "?" + query, state};
}

json get_user_info(const std::string& platform, const std::string& token) {
  const PlatformConfig p = make_platform(platform);
  const json user = api_get(p, p.user_path, token);
  const char* name_key = platform == "gitlab" ? "username" : "login";
  return {{"username", user.is_object() ? json_text(user.value(name_key, json())) : ""},
          {"avatar_url", user.is_object() ? json_text(user.value("avatar_url", json())) : ""}};
}

json exchange_code(const std::string& platform, const std::string& code, const std::string& state) {
  const PlatformConfig p = make_platform(platform);
  if (!process_object<OAuthStateTable>().consume(state, platform, platform_settings().state_ttl))
    throw OAuthError("授权请求无效或已过期，请重新发起授权");
  const json app = app_record(platform);
  const std::string client_id = text_field(app, "client_id"), secret = text_field(app, "client_secret");
  if (client_id.empty() || secret.empty()) throw OAuthError("OAuth App 未配置完整");
  const json answer = platform_request({.method = "POST",
                                        .url = p.token_url,
                                        .form = form_encode({{"client_id", client_id},
                                                             {"client_secret", secret},
                                                             {"code", code},
                                                             {"redirect_uri", callback_url(platform)},
                                                             {"grant_type", "authorization_code"}}),
                                        .timeout = platform_settings().exchange_timeout,
                                        .secrets = {secret, code}});
  const std::string access = text_field(answer, "access_token"), refresh = text_field(answer, "refresh_token");
  const std::vector<std::string> secrets = {secret, code, access, refresh};
  if (answer.is_object() && answer.contains("error")) throw OAuthError(mask_values("获取 token 失败: " + error_description(answer), secrets));
  if (access.empty()) throw OAuthError("未返回 access_token");
  json user;
  try {
    user = get_user_info(platform, access);
  } catch (const OAuthError& e) {
    throw OAuthError(mask_values(e.what(), secrets));
  }
  const std::string now = utc_iso_micros_offset();
  const json connection = {{"id", random_hex(4)},
                           {"platform", platform},
                           {"username", user["username"]},
                           {"avatar_url", user["avatar_url"]},
                           {"access_token", access},
                           {"refresh_token", refresh},
                           {"expires_at", expiry_of(answer)},
                           {"created_at", now}};
  append_connection(connection);
  oauth_log()->info("已连接 {} 账号 {} ({})", platform, json_text(user["username"]), json_text(connection["id"]));
  return connection_view(connection);
}

json refresh_token(const std::string& connection_id) {
  json found;
  for (const json& c : config().git_connections())
    if (c.is_object() && text_field(c, "id") == connection_id) {
      found = c;
      break;
    }
  if (found.is_null()) throw OAuthError("连接不存在");
  const std::string old_refresh = text_field(found, "refresh_token");
  if (old_refresh.empty()) throw OAuthError("该连接不支持 token 刷新");
  const std::string platform = text_field(found, "platform");
  const PlatformConfig p = make_platform(platform);
  const json app = app_record(platform);
  const std::string secret = text_field(app, "client_secret");
  std::vector<std::string> secrets = {secret, old_refresh, text_field(found, "access_token")};
  const json answer = platform_request({.method = "POST",
                                        .url = p.token_url,
                                        .form = form_encode({{"client_id", text_field(app, "client_id")},
                                                             {"client_secret", secret},
                                                             {"refresh_token", old_refresh},
                                                             {"grant_type", "refresh_token"}}),
                                        .timeout = platform_settings().exchange_timeout,
                                        .secrets = secrets});
  const std::string access = text_field(answer, "access_token"), refresh = text_field(answer, "refresh_token");
  secrets.push_back(access);
  secrets.push_back(refresh);
  if (answer.is_object() && answer.contains("error")) throw OAuthError(mask_values("刷新 token 失败: " + error_description(answer), secrets));
  if (access.empty()) throw OAuthError("刷新 token 失败: 未返回 access_token");
  const std::string expires = expiry_of(answer);
  config().modify([&](ConfigSettings& s) {
    for (json& c : s.git_connections) {
      if (!c.is_object() || text_field(c, "id") != connection_id) continue;
      c["access_token"] = access;
      if (!refresh.empty()) c["refresh_token"] = refresh;
      if (!expires.empty()) c["expires_at"] = expires;
    }
  });
  oauth_log()->info("已刷新连接 {} 的 token", connection_id);
  return {{"ok", true}, {"username", text_field(found, "username")}};
}

json connect_with_pat(const std::string& platform, const std::string& raw_token, const std::string& instance_url) {
  const std::string token = trim(raw_token);
  if (token.empty()) throw OAuthError("Token 不能为空");
  make_platform(platform);
  const std::string instance = without_trailing_slash(trim(instance_url));
  if (platform == "gitlab" && !instance.empty()) {
    check_instance_url(instance);
    config().modify([&](ConfigSettings& s) {
      if (!s.oauth_apps.is_object()) s.oauth_apps = json::object();
      json& record = s.oauth_apps["gitlab"];
      if (!record.is_object()) record = json::object();
      record["instance_url"] = instance;
    });
  }
  json user;
  try {
    user = get_user_info(platform, token);
  } catch (const OAuthError& e) {
    throw OAuthError(mask_values(e.what(), {token}));
  }
  if (json_text(user["username"]).empty()) throw OAuthError("Token 无效或权限不足，无法获取用户信息");
  const json connection = {{"id", random_hex(4)},
                           {"platform", platform},
                           {"username", user["username"]},
                           {"avatar_url", user["avatar_url"]},
                           {"access_token", token},
                           {"refresh_token", ""},
                           {"expires_at", ""},
                           {"auth_method", "pat"},
                           {"created_at", utc_iso_micros_offset()}};
  append_connection(connection);
  oauth_log()->info("已用个人访问令牌连接 {} 账号 {} ({})", platform, json_text(user["username"]), json_text(connection["id"]));
  return {{"id", connection["id"]}, {"platform", platform}, {"username", user["username"]},
          {"avatar_url", user["avatar_url"]}, {"auth_method", "pat"}};
}

json get_connections() {
  json views = json::array();
  const json connections = config().git_connections();
  if (connections.is_array())
    for (const json& c : connections)
      if (c.is_object()) views.push_back(connection_view(c));
  return views;
}

void remove_connection(const std::string& connection_id) {
  config().modify([&](ConfigSettings& s) {
    if (!s.git_connections.is_array()) return;
    json kept = json::array();
    for (const json& c : s.git_connections)
      if (!c.is_object() || text_field(c, "id") != connection_id) kept.push_back(c);
    s.git_connections = std::move(kept);
  });
}

json get_repos(const std::string& platform) {
  const PlatformConfig p = make_platform(platform);
  std::string token;
  for (const json& c : config().git_connections())
    if (c.is_object() && text_field(c, "platform") == platform) {
      token = text_field(c, "access_token");
      break;
    }
  if (token.empty()) throw OAuthError("未连接 " + platform + " 账号");
  const json answer = api_get(p, p.repos_path, token);
  json repos = json::array();
  if (answer.is_array())
    for (const json& r : answer)
      if (r.is_object() && repos.size() < 50) repos.push_back(repo_entry(platform, r));
  return repos;
}

json detect_ssh_keys() {
  const fs::path dir = home_dir() / ".ssh";
  json keys = json::array();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    std::vector<fs::path> files;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().filename().string().ends_with(".pub")) files.push_back(it->path());
    std::sort(files.begin(), files.end());
    if (files.size() > kMaxSshKeyFiles) files.resize(kMaxSshKeyFiles);
    for (const fs::path& file : files) {
      // Only a regular file of public-key size; whatever holds a private key is left unread
      // and never sent, even under a ".pub" name.
      std::error_code fec;
      if (!fs::is_regular_file(file, fec) || fs::file_size(file, fec) > kMaxPublicKeyBytes || fec) continue;
      std::ifstream in(file, std::ios::binary);
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      if (!in.good() && !in.eof()) continue;
      const std::string content = trim(text.str());
      if (content.find("PRIVATE KEY") != std::string::npos || !is_valid_utf8(content)) continue;
      const std::string type = content.empty() ? "unknown" : content.substr(0, content.find_first_of(" \t\r\n"));
      std::string name = file.filename().string();
      name.resize(name.size() - 4);
      keys.push_back({{"name", name}, {"type", type}, {"public_key", content}, {"path", file.string()}});
    }
  }
  return {{"keys", keys}, {"ssh_dir", dir.string()}};
}

std::string remote_host(const std::string& url, bool with_port) {
  std::string authority;
  if (url.find("://") != std::string::npos) {
    authority = authority_of(url);
  } else {
    const size_t at = url.find('@');
    const size_t colon = url.find(':', at == std::string::npos ? 0 : at + 1);
    if (at == std::string::npos || colon == std::string::npos || url.find('/') < at) return "";
    return to_lower(url.substr(at + 1, colon - at - 1));
  }
  if (with_port || authority.starts_with("[")) return authority;
  return authority.substr(0, authority.find(':'));
}

std::optional<UrlToken> find_token_for_url(const std::string& url) {
  auto c = connection_for_url(url);
  if (!c) return std::nullopt;
  return UrlToken{text_field(*c, "access_token"), text_field(*c, "platform"), text_field(*c, "username")};
}

json get_connection_for_url(const std::string& url) {
  auto c = connection_for_url(url);
  if (!c) return nullptr;
  return {{"id", text_field(*c, "id")},
          {"platform", text_field(*c, "platform")},
          {"username", text_field(*c, "username")},
          {"avatar_url", text_field(*c, "avatar_url")}};
}

}  // namespace quorvanel::oauth_service
