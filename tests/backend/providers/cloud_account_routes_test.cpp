// The vendor cloud account and team routes against a loopback fake cloud that keeps accounts,
// sessions and teams as the real service answers them, with the session in auth.json.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <mutex>

#include "backend/foundation/settings/deployment.h"
#include "backend/providers/auth_storage.h"
#include "backend/providers/cloud_account_routes.h"
#include "tests/backend/providers/providers_fixture.h"
#include "tests/support/local_http_server.h"
#include "tests/support/log_capture.h"

namespace quorvanel {
namespace {

using json = nlohmann::json;
using qvtest::Reply;
using qvtest::SeenRequest;

constexpr const char* kPassword = "pw_PLANTED_pass_1";
constexpr const char* kResetCode = "vc_PLANTED_code_1";

// The fake cloud: one account; every login issues a fresh pair of tokens; `/user/me` and the team
// routes take only the latest access token; what the tests set changes the answers.
class FakeAccountCloud {
 public:
  Reply handle(const SeenRequest& req) {
    std::lock_guard lock(mu_);
    const std::string path = req.target.substr(0, req.target.find('?'));
    const json body = json::parse(req.body.empty() ? "null" : req.body, nullptr, false);
    const bool authorised = req.header("Authorization") == "Bearer " + access_;
    if (path == "/api/v1/auth/login") {
      if (!login_reply.is_null()) return qvtest::json_reply(login_reply, login_status);
      if (body.value("password", "") != kPassword)
        return qvtest::json_reply({{"detail", {{"error", "invalid_credentials"}, {"message", "邮箱或密码错误"}}}}, 401);
      issue();
      return qvtest::json_reply({{"tokens", {{"access_token", access_}, {"refresh_token", refresh_}}}, {"user", user}, {"teams", teams}});
    }
    if (path == "/api/v1/auth/refresh") {
      ++refreshes;
      if (refuse_refresh || body.value("refresh_token", "") != refresh_)
        return qvtest::json_reply({{"detail", {{"error", "invalid_refresh_token"}, {"message", "刷新令牌无效"}}}}, 401);
      issue();
      return qvtest::json_reply({{"access_token", access_}, {"refresh_token", refresh_}});
    }
    if (path == "/api/v1/auth/register") {
      issue();
      return qvtest::json_reply({{"tokens", {{"access_token", access_}, {"refresh_token", refresh_}}}, {"user", user}, {"teams", teams},
                         {"accepted_invitations", json::array({"t2"})}});
    }
    if (path == "/api/v1/auth/reset-password") return qvtest::json_reply({{"ok", true}, {"message", "密码已重置"}});
    if (path == "/api/v1/user/me") {
      ++user_me;
      if (user_gone) return qvtest::json_reply({{"error", "user_not_found"}, {"message", "用户不存在"}}, 404);
      if (!authorised || always_unauthorized) return qvtest::json_reply({{"detail", {{"error", "unauthorized"}, {"message", "令牌已过期"}}}}, 401);
      return qvtest::json_reply({{"user", user}, {"teams", teams}});
    }
    if (path.starts_with("/api/v1/teams/")) {
      ++team_calls;
      if (!authorised || always_unauthorized) return qvtest::json_reply({{"detail", {{"error", "unauthorized"}, {"message", "令牌无效"}}}}, 401);
      if (path.ends_with("/invite")) return qvtest::json_reply({{"invited", body}});
      return qvtest::json_reply({{"path", path}});
    }
    return qvtest::json_reply({{"detail", "Not Found"}}, 404);
  }

  // Makes the stored access token stale: the cloud takes only a newer one.
  void expire_access() {
    std::lock_guard lock(mu_);
    access_ = "at_expired_" + std::to_string(++serial_);
  }
  std::string access() {
    std::lock_guard lock(mu_);
    return access_;
  }

  json user = {{"id", 7}, {"email", "me@example.test"}, {"nickname", "Me"}};
  json teams = json::array({{{"id", "t1"}, {"name", "Alpha"}}, {{"id", "t2"}, {"name", "Beta"}}});
  json login_reply;  // when set, the login answer
  int login_status = 200;
  bool refuse_refresh = false;
  bool always_unauthorized = false;
  bool user_gone = false;
  int refreshes = 0, user_me = 0, team_calls = 0;

 private:
  void issue() {
    ++serial_;
    access_ = "at_" + std::to_string(serial_);
    refresh_ = "rt_" + std::to_string(serial_);
  }
  std::mutex mu_;
  int serial_ = 0;
  std::string access_ = "none", refresh_ = "none";
};

class CloudAccount : public qvtest::RoutesOnServerFixture {
 protected:
  explicit CloudAccount(const char* mode = "local") : mode_("DEPLOYMENT_MODE", mode) {
    reset_deployment_for_tests();
    serve();
  }
  ~CloudAccount() override { reset_deployment_for_tests(); }

  void login() { ASSERT_EQ(ask("POST", "/api/auth/login", {{"email", "me@example.test"}, {"password", kPassword}})["ok"], true); }
  static std::filesystem::path file() { return qvtest::home() / ".kelvory" / "auth.json"; }
  json stored() { return json::parse(qvtest::read_file(file())); }

  FakeAccountCloud cloud_;
  qvtest::LocalHttpServer server_fake_{[this](const SeenRequest& r) { return cloud_.handle(r); }};
  qvtest::EnvGuard base_{"CLOUD_BASE_URL", server_fake_.url("/api/v1")};
  qvtest::EnvGuard mode_;
  qvtest::LogCapture log_{"cloud_account"};
  qvtest::LogCapture storage_log_{"auth_storage"};
};

class StandaloneAccount : public CloudAccount {
 protected:
  StandaloneAccount() : CloudAccount("standalone") {}
};

TEST_F(StandaloneAccount, RoutesRefuseTheirWorkAndTheStatusSaysStandalone) {
  EXPECT_EQ(ask("GET", "/api/auth/status"), json({{"mode", "standalone"}, {"logged_in", false}}));
  const qvtest::HttpResponse login = call("POST", "/api/auth/login", json{{"email", "a"}, {"password", "b"}}.dump());
  EXPECT_EQ(login.status, 400);
  EXPECT_EQ(json::parse(login.body), json({{"detail", "STANDALONE 模式无需登录"}}));
  const qvtest::HttpResponse members = call("GET", "/api/team/members");
  EXPECT_EQ(members.status, 400);
  EXPECT_EQ(json::parse(members.body), json({{"detail", "STANDALONE 模式不支持团队功能"}}));
  EXPECT_EQ(server_fake_.request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(CloudAccount, LoginStoresTheSessionAndStatusRefreshesIt) {
  EXPECT_EQ(ask("GET", "/api/auth/status"), json({{"mode", "local"}, {"logged_in", false}}));
  const json answer = ask("POST", "/api/auth/login", {{"email", "me@example.test"}, {"password", kPassword}});
  EXPECT_EQ(answer, (json{{"ok", true}, {"user", cloud_.user}, {"teams", cloud_.teams}}));
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(stored()["current_team_id"], "t1");
  EXPECT_EQ(stored()["tokens"]["access_token"], cloud_.access());
  EXPECT_NE(qvtest::read_file(file()).find("\n  \"current_team_id\""), std::string::npos) << "two-space indentation";

  const SeenRequest seen = server_fake_.requests().back();
  EXPECT_EQ(json::parse(seen.body), json({{"email", "me@example.test"}, {"password", kPassword}}));

  cloud_.user["nickname"] = "Renamed";
  const json status = ask("GET", "/api/auth/status");
  EXPECT_EQ(status["logged_in"], true);
  EXPECT_EQ(status["user"]["nickname"], "Renamed");
  EXPECT_EQ(status["current_team_id"], "t1");

  EXPECT_EQ(ask("POST", "/api/auth/logout"), json({{"ok", true}}));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(ask("POST", "/api/auth/logout"), json({{"ok", true}})) << "signed out already";
  EXPECT_EQ(ask("POST", "/api/auth/reset-password", {{"email", "me@example.test"}, {"verification_code", kResetCode},
                                                     {"new_password", kPassword}}),
            json({{"ok", true}, {"message", "密码已重置"}}));
  EXPECT_EQ(call("POST", "/api/auth/login", json{{"email", "x"}}.dump()).status, 422);
  EXPECT_EQ(ask("POST", "/api/auth/send-code", {{"email", "me@example.test"}}), json({{"error", "cloud_error"}, {"message", "Not Found"}}))
      << "a refusal {detail: text}";

  const json registered = ask("POST", "/api/auth/register", {{"email", "new@example.test"}, {"password", kPassword}, {"nickname", "N"}});
  EXPECT_EQ(registered["accepted_invitations"], json::array({"t2"}));
  EXPECT_EQ(registered["teams"], cloud_.teams);
  EXPECT_EQ(json::parse(server_fake_.requests().back().body)["verification_code"], "") << "defaults to empty";
  EXPECT_EQ(stored()["current_team_id"], "t1");
}

TEST_F(CloudAccount, RefusedLoginsAnswerTheCloudsErrorAndStoreNothing) {
  struct Case {
    const char* name;
    json reply;
    int status;
    json expected;
  };
  const std::vector<Case> cases = {
      {"detail object", {{"detail", {{"error", "invalid_credentials"}, {"message", "邮箱或密码错误"}}}}, 401,
       {{"error", "invalid_credentials"}, {"message", "邮箱或密码错误"}}},
      {"detail text", {{"detail", "账号已锁定"}}, 403, {{"error", "cloud_error"}, {"message", "账号已锁定"}}},
      {"top-level error", {{"error", "rate_limited"}, {"message", "请稍后"}}, 429, {{"error", "rate_limited"}, {"message", "请稍后"}}},
      {"no error at all", {{"oops", true}}, 500, {{"error", "cloud_error"}, {"message", "登录失败，请稍后重试"}}},
      {"no tokens object", {{"tokens", "at_PLANTED_string"}, {"user", {{"id", 1}}}}, 200,
       {{"error", "invalid_response"}, {"message", "云端返回数据异常，请稍后重试"}}},
  };
  for (const Case& c : cases) {
    cloud_.login_reply = c.reply;
    cloud_.login_status = c.status;
    const qvtest::HttpResponse r = call("POST", "/api/auth/login", json{{"email", "a@b"}, {"password", "x"}}.dump());
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(json::parse(r.body), c.expected) << c.name;
    EXPECT_FALSE(std::filesystem::exists(file())) << c.name;
  }
  const auto warnings = log_.at(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "云端登录响应缺少有效 tokens: keys=[tokens, user]") << "the keys, never the values";
}

TEST_F(CloudAccount, AnUnreachableCloudIsA503) {
  qvtest::EnvGuard gone("CLOUD_BASE_URL", "http://127.0.0.1:" + std::to_string(qvtest::free_port()));
  reset_deployment_for_tests();
  const qvtest::HttpResponse r = call("POST", "/api/auth/login", json{{"email", "a"}, {"password", "b"}}.dump());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(json::parse(r.body), json({{"detail", "无法连接到云端服务，请检查网络或代理设置"}}));
}

TEST_F(CloudAccount, AStaleAccessTokenIsRefreshedOnceThenAskedAgain) {
  login();
  cloud_.expire_access();
  const json status = ask("GET", "/api/auth/status");
  EXPECT_EQ(status["logged_in"], true);
  EXPECT_EQ(cloud_.refreshes, 1);
  EXPECT_EQ(cloud_.user_me, 2);
  EXPECT_EQ(stored()["tokens"]["access_token"], cloud_.access()) << "the new tokens are stored";

  cloud_.always_unauthorized = true;
  EXPECT_EQ(ask("GET", "/api/auth/status")["logged_in"], true) << "the session stays";
  EXPECT_EQ(cloud_.refreshes, 2) << "one refresh per status call";
  EXPECT_EQ(cloud_.user_me, 4) << "a second unauthorized is not refreshed again";

  cloud_.always_unauthorized = false;
  cloud_.expire_access();
  cloud_.refuse_refresh = true;
  EXPECT_EQ(ask("GET", "/api/auth/status")["logged_in"], true);
  EXPECT_NE(log_.at(spdlog::level::warn).back().find("access_token 过期且 refresh_token 刷新失败"), std::string::npos);

  cloud_.refuse_refresh = false;
  cloud_.user_gone = true;
  EXPECT_EQ(ask("GET", "/api/auth/status"), json({{"mode", "local"}, {"logged_in", false}}));
  EXPECT_FALSE(std::filesystem::exists(file())) << "a user the cloud no longer has is signed out";
}

TEST_F(CloudAccount, TheRefreshRouteUpdatesTheTokensOrEndsTheSession) {
  EXPECT_EQ(call("POST", "/api/auth/refresh").status, 401);
  login();
  const json refreshed = ask("POST", "/api/auth/refresh");
  EXPECT_EQ(refreshed, json({{"ok", true}, {"access_token", cloud_.access()}}));
  EXPECT_EQ(stored()["tokens"]["refresh_token"], "rt_2");
  cloud_.refuse_refresh = true;
  EXPECT_EQ(ask("POST", "/api/auth/refresh"), json({{"ok", false}, {"error", "invalid_refresh_token"}, {"message", "刷新令牌无效"}}));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(CloudAccount, TheChosenTeamStaysWhileTheCloudListsIt) {
  const qvtest::HttpResponse signed_out = call("POST", "/api/auth/switch-team", json{{"team_id", "t2"}}.dump());
  EXPECT_EQ(signed_out.status, 401);
  login();
  EXPECT_EQ(ask("POST", "/api/auth/switch-team", {{"team_id", "t9"}}), json({{"ok", false}, {"message", "您不属于该团队"}}));
  EXPECT_EQ(ask("POST", "/api/auth/switch-team", {{"team_id", "t2"}}), json({{"ok", true}, {"message", "已切换到团队: Beta"}}));
  EXPECT_EQ(ask("GET", "/api/auth/status")["current_team_id"], "t2");
  cloud_.teams = json::array({{{"id", "t1"}, {"name", "Alpha"}}, {{"id", "t3"}, {"name", "Gamma"}}});
  EXPECT_EQ(ask("GET", "/api/auth/status")["current_team_id"], "t1") << "t2 is gone: the first team";
  cloud_.teams = json::array();
  EXPECT_EQ(ask("GET", "/api/auth/status")["current_team_id"], nullptr);
}

TEST_F(CloudAccount, TeamRoutesRefreshARefusedTokenOnce) {
  EXPECT_EQ(call("GET", "/api/team/members").status, 400) << "no team chosen while signed out";
  login();
  EXPECT_EQ(ask("GET", "/api/team/members"), json({{"path", "/api/v1/teams/t1/members"}}));
  EXPECT_EQ(server_fake_.requests().back().header("Authorization"), "Bearer " + cloud_.access());

  cloud_.expire_access();
  EXPECT_EQ(ask("POST", "/api/team/invite", {{"email", "new@example.test"}}),
            json({{"invited", {{"email", "new@example.test"}, {"role", "member"}}}}));
  EXPECT_EQ(cloud_.refreshes, 1);

  cloud_.always_unauthorized = true;
  const qvtest::HttpResponse twice = call("GET", "/api/team/invitations");
  EXPECT_EQ(twice.status, 401);
  EXPECT_EQ(json::parse(twice.body), json({{"detail", "令牌无效"}})) << "the second 401 with its detail";
  EXPECT_EQ(cloud_.refreshes, 2);

  cloud_.refuse_refresh = true;
  const qvtest::HttpResponse expired = call("GET", "/api/team/members");
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(json::parse(expired.body), json({{"detail", "登录已过期，请重新登录"}}));
  EXPECT_TRUE(std::filesystem::exists(file())) << "a failed refresh does not sign the user out";
}

TEST_F(CloudAccount, AnUnreadableSessionFileIsNeitherSignedOutNorWrittenOver) {
  login();
  const std::string torn = qvtest::read_file(file()).substr(0, 40);
  qvtest::write_file(file(), torn);
  EXPECT_EQ(ask("GET", "/api/auth/status"), json({{"mode", "local"}, {"logged_in", false}}));
  EXPECT_EQ(call("POST", "/api/auth/switch-team", json{{"team_id", "t1"}}.dump()).status, 401);
  EXPECT_EQ(call("POST", "/api/auth/refresh").status, 401);
  EXPECT_FALSE(auth_storage::update_tokens("at_x", "rt_x"));
  EXPECT_FALSE(auth_storage::set_current_team_id("t2"));
  EXPECT_EQ(qvtest::read_file(file()), torn) << "the file stays as it was";
  EXPECT_NE(storage_log_.at(spdlog::level::warn).front().find("读取认证数据失败: "), std::string::npos);
  login();
  EXPECT_EQ(stored()["current_team_id"], "t1") << "a new sign-in replaces it";
}

TEST_F(CloudAccount, NoPasswordOrCodeReachesALogOrAnAnswer) {
  login();
  ask("POST", "/api/auth/login", {{"email", "me@example.test"}, {"password", "pw_PLANTED_wrong_2"}});
  ask("POST", "/api/auth/reset-password", {{"email", "me@example.test"}, {"verification_code", kResetCode}, {"new_password", kPassword}});
  cloud_.login_reply = {{"tokens", "at_PLANTED_string"}};
  ask("POST", "/api/auth/login", {{"email", "me@example.test"}, {"password", kPassword}});
  cloud_.expire_access();
  ask("GET", "/api/auth/status");
  std::string logged;
  for (const auto& line : log_.lines()) logged += line.text + "\n";
  for (const auto& line : storage_log_.lines()) logged += line.text + "\n";
  EXPECT_FALSE(logged.empty());
  for (const std::string& where : {logged, answers_}) EXPECT_EQ(where.find("PLANTED"), std::string::npos) << where;
  EXPECT_EQ(qvtest::read_file(file()).find("PLANTED"), std::string::npos) << "passwords are never stored";
}

}  // namespace
}  // namespace quorvanel
