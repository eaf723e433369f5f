// The git platform connections: the OAuth router on a real server against a loopback git host
// that plays GitHub (web and API), Gitee and a self-hosted GitLab, the matching of remote urls,
// the SSH key folder, and a check that none of the planted secrets reaches a log or an answer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "backend/app/service_wiring.h"
#include "backend/http/request.h"
#include "backend/orchestration/git/git_connections.h"
#include "backend/providers/oauth_routes.h"
#include "backend/providers/oauth_service.h"
#include "backend/utils/process_object.h"
#include "tests/backend/providers/providers_fixture.h"
#include "tests/support/local_http_server.h"
#include "tests/support/log_capture.h"

namespace quorvanel {
namespace {

using json = nlohmann::json;
using qvtest::Reply;
using qvtest::SeenRequest;

constexpr const char* kClientSecret = "cs_PLANTED_secret_1";
constexpr const char* kGoodCode = "code_PLANTED_good_1";
constexpr const char* kAccess1 = "gho_PLANTED_access_1";
constexpr const char* kRefresh1 = "ghr_PLANTED_refresh_1";
constexpr const char* kAccess2 = "gho_PLANTED_access_2";
constexpr const char* kGiteeToken = "gitee_PLANTED_token_1";
constexpr const char* kGitlabToken = "glpat_PLANTED_token_1";
constexpr const char* kRefusedToken = "ghp_PLANTED_refused_1";

std::map<std::string, std::string> form_fields(const std::string& body) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : http::parse_query_string(body)) out[k] = v;
  return out;
}

std::string query_of(const std::string& target) {
  const size_t q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

// What the loopback git host answers: GitHub under "/" (web) and "/ghapi" (API), Gitee under
// "/gitee", a self-hosted GitLab under "/selfgl". Tokens and codes are checked as the real
// platforms check them.
Reply git_host(const SeenRequest& req) {
  const std::string path = req.target.substr(0, req.target.find('?'));
  const std::string bearer = req.header("Authorization");
  if (path == "/login/oauth/access_token" && req.method == "POST") {
    auto form = form_fields(req.body);
    if (form["client_id"] != "cid-1" || form["client_secret"] != kClientSecret) return qvtest::json_reply({{"error", "incorrect_client_credentials"}});
    if (form["grant_type"] == "refresh_token")
      return form["refresh_token"] == kRefresh1 ? qvtest::json_reply({{"access_token", kAccess2}, {"expires_in", 0}})
                                                : qvtest::json_reply({{"error", "bad_refresh_token"}});
    if (form["code"] != kGoodCode)
      return qvtest::json_reply({{"error", "bad_verification_code"}, {"error_description", "The code passed is incorrect or expired."}});
    return qvtest::json_reply({{"access_token", kAccess1}, {"refresh_token", kRefresh1}, {"expires_in", 28800}});
  }
  if (path == "/ghapi/user") {
    if (bearer == std::string("Bearer ") + kAccess1 || bearer == std::string("Bearer ") + kAccess2)
      return qvtest::json_reply({{"login", "octo<cat>"}, {"avatar_url", "https://avatars.example/octo.png"}});
    return qvtest::json_reply({{"message", "Bad credentials"}}, 401);
  }
  if (path == "/ghapi/user/repos") {
    if (bearer != std::string("Bearer ") + kAccess1) return qvtest::json_reply({{"message", "Bad credentials"}}, 401);
    return qvtest::json_reply(json::array({{{"full_name", "octo/app"}, {"clone_url", "https://github.example/octo/app.git"},
                                    {"ssh_url", "git@github.example:octo/app.git"}, {"private", true}, {"description", "An app"}},
                                   {{"full_name", "octo/lib"}, {"clone_url", "https://github.example/octo/lib.git"},
                                    {"ssh_url", "git@github.example:octo/lib.git"}, {"description", nullptr}}}));
  }
  if (path.starts_with("/gitee/api/v5/")) {
    if (!bearer.empty()) return qvtest::json_reply({{"message", "unexpected Authorization header"}}, 400);
    if (form_fields(query_of(req.target))["access_token"] != kGiteeToken) return qvtest::json_reply({{"message", "401 Unauthorized"}}, 401);
    if (path == "/gitee/api/v5/user") return qvtest::json_reply({{"login", "gz"}, {"avatar_url", "https://gitee.example/gz.png"}});
    return qvtest::json_reply(json::array({{{"full_name", "gz/site"}, {"html_url", "https://gitee.example/gz/site"},
                                    {"ssh_url", "git@gitee.example:gz/site.git"}, {"private", false}, {"description", ""}}}));
  }
  if (path.starts_with("/selfgl/api/v4/")) {
    if (bearer != std::string("Bearer ") + kGitlabToken) return qvtest::json_reply({{"message", "401 Unauthorized"}}, 401);
    if (path == "/selfgl/api/v4/user") return qvtest::json_reply({{"username", "gl"}, {"avatar_url", nullptr}});
    return qvtest::json_reply(json::array({{{"path_with_namespace", "grp/svc"}, {"http_url_to_repo", "https://gl.example/grp/svc.git"},
                                    {"ssh_url_to_repo", "git@gl.example:grp/svc.git"}, {"visibility", "private"},
                                    {"description", "svc"}}}));
  }
  return Reply{.status = 404, .body = "not found"};
}

class OAuthRoutes : public qvtest::RoutesOnServerFixture {
 protected:
  OAuthRoutes() {
    serve([this] {
      make_process_object<oauth_service::GitPlatformSettings>(oauth_service::GitPlatformSettings{
          .github_web = host_.url(""), .github_api = host_.url("/ghapi"), .gitee = host_.url("/gitee"),
          .gitlab = "https://gitlab.com", .allow_loopback_http = true});
    });
    bound_.emplace("KELVORY_DESKTOP_BASE_URL", "http://127.0.0.1:" + std::to_string(server_->port()));
  }

  void configure_github_app() {
    EXPECT_EQ(ask("POST", "/api/oauth/github/app-config", {{"client_id", "cid-1"}, {"client_secret", kClientSecret}}),
              json({{"ok", true}}));
  }
  // The state of a fresh authorisation address.
  std::string issue_state(const std::string& platform = "github") {
    return ask("GET", "/api/oauth/" + platform + "/auth-url").value("state", "");
  }
  qvtest::HttpResponse callback(const std::string& platform, const std::string& code, const std::string& state) {
    return call("GET", "/api/oauth/" + platform + "/callback?code=" + http::url_encode(code) + "&state=" + http::url_encode(state));
  }
  json stored_connections() { return config().git_connections(); }

  // Every line of the modules that handle the secrets.
  std::vector<std::unique_ptr<qvtest::LogCapture>> logs_ = [] {
    std::vector<std::unique_ptr<qvtest::LogCapture>> v;
    for (const char* name : {"oauth_service", "oauth_routes", "http.server", "git_ops", "git_service"})
      v.push_back(std::make_unique<qvtest::LogCapture>(name));
    return v;
  }();
  qvtest::LocalHttpServer host_{git_host};
  std::optional<qvtest::EnvGuard> bound_;
};

TEST_F(OAuthRoutes, TheCodeFlowConnectsRefreshesAndListsRepositories) {
  EXPECT_EQ(ask("GET", "/api/oauth/github/app-config"), json({{"client_id", ""}, {"has_secret", false}, {"instance_url", ""}}));
  EXPECT_EQ(ask("GET", "/api/oauth/github/auth-url"), json({{"error", "请先配置 GitHub OAuth App 的 Client ID"}}));
  configure_github_app();
  EXPECT_EQ(ask("POST", "/api/oauth/github/app-config", {{"client_id", "cid-1"}, {"client_secret", ""}}), json({{"ok", true}}));
  EXPECT_EQ(ask("GET", "/api/oauth/github/app-config"), json({{"client_id", "cid-1"}, {"has_secret", true}, {"instance_url", ""}}))
      << "an empty secret keeps the stored one";

  // A page that names another host in Host (a rebinding page) gets no state; the desktop gets
  // the loopback callback address.
  EXPECT_EQ(call("GET", "/api/oauth/github/auth-url", "", {{"Host", "attacker.example:8080"}}).status, 403);
  const qvtest::HttpResponse link_answer = call("GET", "/api/oauth/github/auth-url", "");
  const json link = json::parse(link_answer.body);
  const std::string callback_address = "http://127.0.0.1:" + std::to_string(server_->port()) + "/api/oauth/github/callback";
  const std::string state = link["state"];
  EXPECT_EQ(state.size(), 16u);
  EXPECT_EQ(link["url"], host_.url("/login/oauth/authorize") + "?client_id=cid-1&redirect_uri=" + http::url_encode(callback_address) +
                             "&scope=repo&state=" + state + "&response_type=code");

  const qvtest::HttpResponse page = callback("github", kGoodCode, state);
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("授权成功"), std::string::npos);
  EXPECT_NE(page.body.find("已连接 Github 账号：octo&lt;cat&gt;"), std::string::npos) << "the name is escaped: " << page.body;
  EXPECT_NE(page.body.find("window.close()"), std::string::npos);

  const SeenRequest exchange = host_.requests().front();
  EXPECT_EQ(exchange.header("Accept"), "application/json");
  EXPECT_EQ(form_fields(exchange.body), (std::map<std::string, std::string>{{"client_id", "cid-1"},
                                                                            {"client_secret", kClientSecret},
                                                                            {"code", kGoodCode},
                                                                            {"redirect_uri", callback_address},
                                                                            {"grant_type", "authorization_code"}}));

  const json stored = stored_connections();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["access_token"], kAccess1);
  EXPECT_EQ(stored[0]["refresh_token"], kRefresh1);
  EXPECT_TRUE(stored[0]["expires_at"].get<std::string>().ends_with("+00:00")) << stored[0];
  EXPECT_FALSE(stored[0].contains("auth_method"));
  const json views = ask("GET", "/api/oauth/connections")["connections"];
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["username"], "octo<cat>");
  EXPECT_EQ(views[0]["auth_method"], "oauth");
  EXPECT_EQ(views[0].size(), 7u) << "the view holds no token: " << views[0];

  EXPECT_EQ(callback("github", kGoodCode, state).status, 400) << "a state serves one callback";
  EXPECT_EQ(stored_connections().size(), 1u);

  const std::string id = stored[0]["id"];
  EXPECT_EQ(ask("POST", "/api/oauth/connections/" + id + "/refresh"), json({{"ok", true}, {"username", "octo<cat>"}}));
  const json refreshed = stored_connections()[0];
  EXPECT_EQ(refreshed["access_token"], kAccess2);
  EXPECT_EQ(refreshed["refresh_token"], kRefresh1) << "kept: the answer had none";
  EXPECT_EQ(refreshed["expires_at"], stored[0]["expires_at"]) << "kept: expires_in 0";
  EXPECT_EQ(ask("POST", "/api/oauth/connections/nope/refresh"), json({{"error", "连接不存在"}}));
}

TEST_F(OAuthRoutes, CallbacksThatCannotConnectStoreNothing) {
  configure_github_app();
  struct Case {
    const char* name;
    std::function<std::string()> state;
    std::string code;
    std::string shown;  // in the failure page
  };
  const std::vector<Case> cases = {
      {"a state never issued", [] { return std::string("0123456789abcdef"); }, kGoodCode, "授权请求无效或已过期"},
      {"a state of another platform", [&] { return issue_state("gitee"); }, kGoodCode, "授权请求无效或已过期"},
      {"a code the platform refuses", [&] { return issue_state(); }, "wrong", "获取 token 失败: The code passed is incorrect or expired."},
  };
  EXPECT_EQ(ask("POST", "/api/oauth/gitee/app-config", {{"client_id", "g"}, {"client_secret", "s"}}), json({{"ok", true}}));
  for (const Case& c : cases) {
    const qvtest::HttpResponse page = callback("github", c.code, c.state());
    EXPECT_EQ(page.status, 400) << c.name;
    EXPECT_NE(page.body.find("授权失败"), std::string::npos) << c.name;
    EXPECT_NE(page.body.find(c.shown), std::string::npos) << c.name << ": " << page.body;
    EXPECT_NE(page.body.find("请关闭此窗口后重试"), std::string::npos) << c.name;
  }
  EXPECT_EQ(call("GET", "/api/oauth/github/callback?state=x").status, 422) << "the code is required";

  make_process_object<oauth_service::GitPlatformSettings>(oauth_service::GitPlatformSettings{
      .github_web = host_.url(""), .github_api = host_.url("/ghapi"), .state_ttl = std::chrono::milliseconds(0)});
  EXPECT_EQ(callback("github", kGoodCode, issue_state()).status, 400) << "an expired state";
  EXPECT_EQ(stored_connections().size(), 0u);

  EXPECT_EQ(ask("POST", "/api/oauth/github/app-config", {{"client_id", "cid-1"}, {"client_secret", ""}}), json({{"ok", true}}));
  config().modify([](ConfigSettings& s) { s.oauth_apps["github"]["client_secret"] = ""; });
  make_process_object<oauth_service::GitPlatformSettings>(
      oauth_service::GitPlatformSettings{.github_web = host_.url(""), .github_api = host_.url("/ghapi")});
  const qvtest::HttpResponse incomplete = callback("github", kGoodCode, issue_state());
  EXPECT_EQ(incomplete.status, 400);
  EXPECT_NE(incomplete.body.find("OAuth App 未配置完整"), std::string::npos);
  EXPECT_EQ(stored_connections().size(), 0u);
  EXPECT_EQ(ask("GET", "/api/oauth/bitbucket/auth-url"), json({{"error", "不支持的平台: bitbucket"}}));
}

TEST_F(OAuthRoutes, EachPlatformAuthorisesAtItsOwnAddressWithItsScope) {
  const std::string instance = host_.url("/selfgl");
  ASSERT_EQ(ask("POST", "/api/oauth/gitlab/app-config", {{"client_id", "gl-id"}, {"client_secret", "s"}, {"instance_url", instance}}),
            json({{"ok", true}}));
  ASSERT_EQ(ask("POST", "/api/oauth/gitee/app-config", {{"client_id", "ge-id"}, {"client_secret", "s"}}), json({{"ok", true}}));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gitee", host_.url("/gitee/oauth/authorize") + "?client_id=ge-id&redirect_uri="},
      {"gitlab", instance + "/oauth/authorize?client_id=gl-id&redirect_uri="},
  };
  for (const auto& [platform, start] : cases) {
    const std::string url = ask("GET", "/api/oauth/" + platform + "/auth-url")["url"];
    EXPECT_TRUE(url.starts_with(start)) << url;
    const std::string scope = oauth_service::platform_config(platform).scope;
    EXPECT_NE(url.find("&scope=" + http::url_encode(scope) + "&state="), std::string::npos) << url;
  }
  EXPECT_EQ(oauth_service::platform_config("gitlab").domain, "127.0.0.1:" + std::to_string(host_.port()));
  EXPECT_EQ(oauth_service::platform_config("gitlab").api_base, instance + "/api/v4");
}

TEST(OAuthStateTable, StatesExpireAndTheTableIsCapped) {
  using Clock = oauth_service::OAuthStateTable::Clock;
  const auto t0 = Clock::now();
  const auto ttl = std::chrono::minutes(10);
  oauth_service::OAuthStateTable table;
  table.issue("fresh", "github", t0);
  table.issue("stale", "github", t0);
  EXPECT_TRUE(table.consume("fresh", "github", ttl, t0 + std::chrono::minutes(9)));
  EXPECT_FALSE(table.consume("fresh", "github", ttl, t0 + std::chrono::minutes(9))) << "used up";
  EXPECT_FALSE(table.consume("stale", "github", ttl, t0 + std::chrono::minutes(10)));

  for (size_t i = 0; i < oauth_service::kMaxOAuthStates + 6; ++i) table.issue("s" + std::to_string(i), "github", t0);
  EXPECT_EQ(table.size(), oauth_service::kMaxOAuthStates);
  EXPECT_FALSE(table.consume("s0", "github", ttl, t0)) << "the oldest went first";
  EXPECT_TRUE(table.consume("s" + std::to_string(oauth_service::kMaxOAuthStates + 5), "github", ttl, t0));
}

TEST_F(OAuthRoutes, PersonalAccessTokensConnectOrAreRefused) {
  EXPECT_EQ(ask("POST", "/api/oauth/github/pat-connect", {{"token", "  \t "}}), json({{"ok", false}, {"error", "Token 不能为空"}}));
  const json refused = ask("POST", "/api/oauth/github/pat-connect", {{"token", kRefusedToken}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("HTTP 401"), std::string::npos) << refused;

  const json gitee = ask("POST", "/api/oauth/gitee/pat-connect", {{"token", std::string("  ") + kGiteeToken + "\n"}});
  EXPECT_EQ(gitee["ok"], true) << gitee;
  EXPECT_EQ(gitee["connection"]["username"], "gz");
  EXPECT_EQ(gitee["connection"]["auth_method"], "pat");
  EXPECT_EQ(stored_connections()[0]["access_token"], kGiteeToken) << "stored trimmed";
  EXPECT_EQ(stored_connections()[0]["refresh_token"], "");
  EXPECT_EQ(ask("POST", "/api/oauth/connections/" + gitee["connection"]["id"].get<std::string>() + "/refresh"),
            json({{"error", "该连接不支持 token 刷新"}}));
  EXPECT_EQ(ask("GET", "/api/oauth/gitee/repos"),
            json({{"repos", {{{"name", "gz/site"}, {"clone_url", "https://gitee.example/gz/site.git"},
                            {"ssh_url", "git@gitee.example:gz/site.git"}, {"private", false}, {"description", ""}}}}}));
  for (const SeenRequest& seen : host_.requests())
    if (seen.target.starts_with("/gitee/")) EXPECT_EQ(seen.header("Authorization"), "") << seen.target;

  // A self-hosted GitLab: its address is kept even when the token is refused, and must be https.
  const std::string instance = host_.url("/selfgl");
  EXPECT_EQ(ask("POST", "/api/oauth/gitlab/pat-connect", {{"token", "wrong"}, {"instance_url", instance + "/"}})["ok"], false);
  EXPECT_EQ(ask("GET", "/api/oauth/gitlab/app-config")["instance_url"], instance);
  EXPECT_EQ(ask("POST", "/api/oauth/gitlab/pat-connect", {{"token", kGitlabToken}})["connection"]["username"], "gl");
  EXPECT_EQ(ask("GET", "/api/oauth/gitlab/repos")["repos"][0],
            json({{"name", "grp/svc"}, {"clone_url", "https://gl.example/grp/svc.git"}, {"ssh_url", "git@gl.example:grp/svc.git"},
                {"private", true}, {"description", "svc"}}));
  for (const char* plain : {"http://gitlab.corp.example", "ftp://gitlab.corp.example", "gitlab.corp.example"}) {
    EXPECT_EQ(ask("POST", "/api/oauth/gitlab/pat-connect", {{"token", kGitlabToken}, {"instance_url", plain}}),
              json({{"ok", false}, {"error", "GitLab 实例地址必须以 https:// 开头"}}))
        << plain;
    EXPECT_EQ(ask("POST", "/api/oauth/gitlab/app-config", {{"client_id", "c"}, {"client_secret", ""}, {"instance_url", plain}}),
              json({{"error", "GitLab 实例地址必须以 https:// 开头"}}))
        << plain;
  }
  EXPECT_EQ(ask("GET", "/api/oauth/gitlab/app-config")["instance_url"], instance) << "a refused address is not stored";
  EXPECT_EQ(ask("GET", "/api/oauth/github/repos"), json({{"error", "未连接 github 账号"}, {"repos", json::array()}}));

  EXPECT_EQ(ask("DELETE", "/api/oauth/connections/nope"), json({{"ok", true}}));
  EXPECT_EQ(ask("DELETE", "/api/oauth/connections/" + stored_connections()[0]["id"].get<std::string>()), json({{"ok", true}}));
  EXPECT_EQ(stored_connections().size(), 1u);
  EXPECT_EQ(stored_connections()[0]["platform"], "gitlab");
}

TEST_F(OAuthRoutes, ChangingRoutesNeedALocalCallerOrAnOperateToken) {
  const std::vector<std::pair<std::string, std::string>> changing = {
      {"POST", "/api/oauth/github/app-config"},
      {"POST", "/api/oauth/github/pat-connect"},
      {"DELETE", "/api/oauth/connections/abc"},
      {"POST", "/api/oauth/connections/abc/refresh"}};
  const std::string body = json{{"client_id", "x"}, {"client_secret", "y"}, {"token", "t"}}.dump();
  for (const auto& [method, target] : changing) {
    EXPECT_EQ(remote(method, target, "", body).status, 401) << target;
    EXPECT_EQ(remote(method, target, read_token_, body).status, 403) << target;
    EXPECT_EQ(remote(method, target, operate_token_, body).status, 200) << target;
  }
  EXPECT_EQ(remote("GET", "/api/oauth/connections", "").status, 401) << "reading from afar needs a token";
  EXPECT_EQ(remote("GET", "/api/oauth/connections", read_token_).status, 200) << "of any scope";
}

TEST_F(OAuthRoutes, RepositoriesAndRemoteUrlsUseTheFirstMatchingConnection) {
  make_process_object<oauth_service::GitPlatformSettings>(oauth_service::GitPlatformSettings{
      .github_web = "https://github.com", .github_api = host_.url("/ghapi"), .gitee = "https://gitee.com"});
  config().modify([&](ConfigSettings& s) {
    s.oauth_apps = {{"gitlab", {{"client_id", ""}, {"client_secret", ""}, {"instance_url", "https://git.corp.example:8443/"}}}};
    s.git_connections = json::array({
        {{"id", "aaaa0001"}, {"platform", "github"}, {"username", "first"}, {"avatar_url", ""}, {"access_token", kAccess1}},
        {{"id", "aaaa0002"}, {"platform", "github"}, {"username", "second"}, {"avatar_url", ""}, {"access_token", kAccess2}},
        {{"id", "aaaa0003"}, {"platform", "gitlab"}, {"username", "corp"}, {"avatar_url", "a.png"}, {"access_token", kGitlabToken}},
        {{"id", "aaaa0004"}, {"platform", "gitee"}, {"username", "gz"}, {"avatar_url", ""}, {"access_token", kGiteeToken}},
    });
  });
  EXPECT_EQ(ask("GET", "/api/oauth/github/repos")["repos"].size(), 2u) << "the first GitHub connection's token";
  EXPECT_EQ(ask("GET", "/api/oauth/github/repos")["repos"][1]["private"], false);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://github.com/me/x.git", "first"},
      {"https://old:pw@GitHub.com/me/x.git", "first"},
      {"git@github.com:me/x.git", "first"},
      {"ssh://git@github.com/me/x.git", "first"},
      {"https://evil.example/github.com/me/x.git", ""},
      {"https://github.com.evil.example/me/x.git", ""},
      {"https://git.corp.example:8443/grp/svc.git", "corp"},
      {"https://git.corp.example/grp/svc.git", ""},
      {"https://gitee.com/gz/site.git", "gz"},
      {"", ""},
      {"not a url", ""},
  };
  const git_connections::GitConnectionLookup lookup = git_connection_lookup();
  make_process_object<git_connections::GitConnectionLookup>(lookup);
  for (const auto& [url, user] : cases) {
    auto token = git_connections::find_token_for_url(url);
    const json view = git_connections::get_connection_for_url(url);
    if (user.empty()) {
      EXPECT_FALSE(token) << url;
      EXPECT_TRUE(view.is_null()) << url;
      continue;
    }
    ASSERT_TRUE(token) << url;
    EXPECT_EQ(token->username, user) << url;
    EXPECT_EQ(view["username"], user) << url;
    EXPECT_EQ(view.size(), 4u) << "no token in the view: " << view;
  }
  EXPECT_EQ(git_connections::find_token_for_url("git@github.com:me/x.git")->token, kAccess1);
  EXPECT_EQ(git_connections::find_token_for_url("https://gitee.com/gz/site.git")->platform, "gitee");
}

TEST_F(OAuthRoutes, OnlyPublicKeyFilesOfTheSshFolderAreRead) {
  const std::string ssh_dir = (qvtest::home() / ".ssh").string();
  EXPECT_EQ(ask("GET", "/api/oauth/ssh-keys"), json({{"keys", json::array()}, {"ssh_dir", ssh_dir}}));
  qvtest::write_file(qvtest::home() / ".ssh" / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n-----END OPENSSH PRIVATE KEY-----\n");
  qvtest::write_file(qvtest::home() / ".ssh" / "id_ed25519.pub", "ssh-ed25519 AAAAC3Nza me@host\n");
  qvtest::write_file(qvtest::home() / ".ssh" / "a_empty.pub", "");
  std::filesystem::create_symlink(qvtest::home() / ".ssh" / "id_ed25519", qvtest::home() / ".ssh" / "linked.pub");
  qvtest::write_file(qvtest::home() / ".ssh" / "renamed.pub", "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n");
  qvtest::write_file(qvtest::home() / ".ssh" / "config", "Host x\n");
  const json answer = ask("GET", "/api/oauth/ssh-keys");
  EXPECT_EQ(answer["keys"], (json::array({{{"name", "a_empty"}, {"type", "unknown"}, {"public_key", ""},
                                                    {"path", ssh_dir + "/a_empty.pub"}},
                                                   {{"name", "id_ed25519"}, {"type", "ssh-ed25519"},
                                                    {"public_key", "ssh-ed25519 AAAAC3Nza me@host"},
                                                    {"path", ssh_dir + "/id_ed25519.pub"}}})));
  EXPECT_EQ(answers_.find("PRIVATE KEY"), std::string::npos) << "no private key is ever sent";
}

TEST_F(OAuthRoutes, NoPlantedSecretReachesALogOrAnAnswer) {
  configure_github_app();
  EXPECT_EQ(callback("github", kGoodCode, issue_state()).status, 200);
  EXPECT_EQ(callback("github", "code_PLANTED_wrong_2", issue_state()).status, 400);
  ask("POST", "/api/oauth/connections/" + stored_connections()[0]["id"].get<std::string>() + "/refresh");
  ask("POST", "/api/oauth/github/pat-connect", {{"token", kRefusedToken}});
  ask("POST", "/api/oauth/gitee/pat-connect", {{"token", kGiteeToken}});
  ask("GET", "/api/oauth/gitee/repos");
  ask("GET", "/api/oauth/github/repos");
  ask("GET", "/api/oauth/connections");
  // A platform that is gone: the transport error names the address without its query.
  make_process_object<oauth_service::GitPlatformSettings>(
      oauth_service::GitPlatformSettings{.gitee = "http://127.0.0.1:" + std::to_string(qvtest::free_port()) + "/gitee"});
  const json gone = ask("GET", "/api/oauth/gitee/repos");
  EXPECT_NE(gone["error"].get<std::string>().find("/gitee/api/v5/user/repos)"), std::string::npos) << gone;

  std::string logged;
  for (const auto& log : logs_)
    for (const auto& line : log->lines()) logged += line.text + "\n";
  EXPECT_NE(logged.find("已连接 github 账号"), std::string::npos) << "the capture sees the modules' lines:\n" << logged;
  for (const std::string where : {logged, answers_}) {
    EXPECT_EQ(where.find("PLANTED"), std::string::npos) << where;
    EXPECT_EQ(where.find("access_token="), std::string::npos) << where;
  }
  struct stat st{};
  ASSERT_EQ(::stat((qvtest::home() / ".kelvory" / "config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600) << "the tokens' file is the owner's alone";
}

}  // namespace
}  // namespace quorvanel
