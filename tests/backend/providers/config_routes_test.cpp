// The settings routes: a round trip of the Claude Code tool's settings and the run limits,
// the token and proxy passwords never answered nor logged, a torn settings file left as it
// is, concurrent updates that keep each other's entries, the validation answers and guards,
// the exchange-rate history's limit, the deployment switches and the typed connection test.
#include "tests/backend/providers/settings_routes_fixture.h"

#include <sys/stat.h>

#include <thread>

#include "backend/foundation/settings/config.h"
#include "backend/providers/provider_service.h"
#include "tests/support/local_http_server.h"
#include "tests/support/log_capture.h"

namespace quorvanel {
namespace {

using oj = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kToken = "tok-PLANTED-settings-91b2";
constexpr const char* kProxyPassword = "PLANTED-proxy-pw-44";

class ConfigRoutes : public qvtest::SettingsRoutesFixture {
 protected:
  static std::filesystem::path cli_settings() { return qvtest::home() / ".claude" / "settings.json"; }
  static oj cli_env() { return oj::parse(qvtest::read_file(cli_settings()))["env"]; }
  static std::string config_text() { return qvtest::read_file(config().config_path()); }

  qvtest::LogCapture config_log_{"config"};
};

TEST_F(ConfigRoutes, SettingsRoundTripKeepsWhatIsNotGivenAndNeverAnswersTheToken) {
  qvtest::write_file(cli_settings(), R"({"env": {"OTHER": "kept"}, "theme": "dark"})");
  oj r = send("POST", "/api/config",
              {{"model", "m-1"}, {"api_key", kToken}, {"base_url", "http://gw.local"}, {"provider", "anthropic"},
               {"project_id", "x"}, {"region", "y"}});
  EXPECT_EQ(r, oj({{"ok", true}, {"is_configured", true}}));
  EXPECT_EQ(cli_env(), oj({{"OTHER", "kept"}, {"ANTHROPIC_MODEL", "m-1"}, {"ANTHROPIC_AUTH_TOKEN", kToken},
                           {"ANTHROPIC_BASE_URL", "http://gw.local"}}));
  EXPECT_EQ(oj::parse(qvtest::read_file(cli_settings()))["theme"], "dark");
  struct stat st {};
  ASSERT_EQ(::stat(cli_settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Only a limit: saved to config.yaml, the tool's model left as it was.
  send("POST", "/api/config", {{"max_sessions", 7}});
  EXPECT_NE(config_text().find("max_sessions: 7"), std::string::npos) << config_text();
  EXPECT_EQ(cli_env()["ANTHROPIC_MODEL"], "m-1");

  // An empty key keeps the stored token; an empty base address is stored as empty.
  send("POST", "/api/config", {{"api_key", ""}, {"base_url", ""}, {"max_retries_per_feature", 3},
                               {"cost_alert_threshold", 2.5}});
  EXPECT_EQ(cli_env()["ANTHROPIC_AUTH_TOKEN"], kToken);
  EXPECT_EQ(cli_env()["ANTHROPIC_BASE_URL"], "");

  const oj view = send("GET", "/api/config");
  EXPECT_EQ(view["model"], "m-1");
  EXPECT_EQ(view["api_key"], "***");
  EXPECT_EQ(view["base_url"], "");
  EXPECT_EQ(view["is_configured"], true);
  EXPECT_EQ(view["max_sessions"], 7);
  EXPECT_EQ(view["max_retries_per_feature"], 3);
  EXPECT_EQ(view["cost_alert_threshold"], 2.5);
  EXPECT_EQ(view["projects_dir"], config().projects_dir().string());
  EXPECT_EQ(view["currency"], "USD");
  EXPECT_EQ(view["current_exchange_rate"], usage_db::kDefaultCnyRate);
  EXPECT_EQ(view["client_shell"], "unknown");
  EXPECT_EQ(view["runtime_check_required"], true);

  EXPECT_EQ(answers_.find(kToken), std::string::npos) << answers_;
  for (const auto& line : config_log_.lines()) EXPECT_EQ(line.text.find(kToken), std::string::npos) << line.text;
}

TEST_F(ConfigRoutes, WithoutTokenTheViewIsEmptyAndATornSettingsFileIsNeverWrittenBack) {
  oj view = send("GET", "/api/config");
  EXPECT_EQ(view["model"], "");
  EXPECT_EQ(view["api_key"], "");
  EXPECT_EQ(view["is_configured"], false);
  EXPECT_EQ(send("POST", "/api/config", {{"model", "m-2"}})["is_configured"], false);

  const std::string torn = std::string(R"({"env": {"ANTHROPIC_AUTH_TOKEN": ")") + kToken + R"(", "ANTHROPIC_MO)";
  qvtest::write_file(cli_settings(), torn);
  const auto r = call("POST", "/api/config", oj({{"model", "m-3"}, {"max_sessions", 9}}).dump());
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(qvtest::read_file(cli_settings()), torn);
  EXPECT_EQ(config().max_sessions(), 50) << "nothing of the update was applied";
  view = send("GET", "/api/config");  // an unreadable file reads as empty
  EXPECT_EQ(view["api_key"], "");
  EXPECT_EQ(answers_.find(kToken), std::string::npos) << answers_;
  for (const auto& line : config_log_.lines()) EXPECT_EQ(line.text.find(kToken), std::string::npos) << line.text;
}

// Updates of different entries from many threads: each read, change and write holds the one
// lock, so no update loses another's entry.
TEST_F(ConfigRoutes, ConcurrentToolSettingsUpdatesKeepEachOthersEntries) {
  constexpr int kRounds = 60;
  std::vector<std::thread> writers;
  writers.emplace_back([] { for (int i = 0; i <= kRounds; ++i) config().update_cli_env("m-" + std::to_string(i), {}, {}); });
  writers.emplace_back([] { for (int i = 0; i <= kRounds; ++i) config().update_cli_env({}, {}, "b-" + std::to_string(i)); });
  writers.emplace_back([] { for (int i = 0; i <= kRounds; ++i) config().update_cli_env({}, "t-" + std::to_string(i), {}); });
  for (auto& t : writers) t.join();
  const std::string last = std::to_string(kRounds);
  EXPECT_EQ(nlohmann::json(cli_env()), nlohmann::json({{"ANTHROPIC_MODEL", "m-" + last}, {"ANTHROPIC_BASE_URL", "b-" + last},
                           {"ANTHROPIC_AUTH_TOKEN", "t-" + last}}));
}

TEST_F(ConfigRoutes, ProxyPasswordsAreMaskedAndAMaskedOneSentBackKeepsTheStoredOne) {
  struct MaskCase {
    std::string url, masked;
  };
  const MaskCase masks[] = {
      {"http://u:pw@proxy:3128", "http://u:***@proxy:3128"},
      {"http://u:p@ss@proxy:3128/x?a=b", "http://u:***@proxy:3128/x?a=b"},
      {"http://u@proxy:3128", "http://u@proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"socks5://u:@proxy", "socks5://u:@proxy"},
      {"u:pw@proxy:8080", "u:***@proxy:8080"},
      {"", ""},
  };
  for (const MaskCase& m : masks) EXPECT_EQ(mask_proxy_url(m.url), m.masked) << m.url;

  const std::string stored = std::string("http://user:") + kProxyPassword + "@proxy.lan:3128";
  EXPECT_EQ(send("POST", "/api/proxy", {{"enabled", true}, {"http_proxy", stored}}), oj({{"ok", true}}));
  EXPECT_EQ(send("GET", "/api/proxy"),
            oj({{"enabled", true}, {"http_proxy", "http://user:***@proxy.lan:3128"}, {"https_proxy", ""}}));
  EXPECT_NE(config_text().find(kProxyPassword), std::string::npos);

  // The form sends the masked address back: the password stays; a new host with "***" is taken as typed.
  send("POST", "/api/proxy", {{"enabled", false}, {"http_proxy", "http://user:***@proxy.lan:3128"},
                              {"https_proxy", "http://user:***@other:1"}});
  EXPECT_EQ(config().get_proxy_config(),
            nlohmann::json({{"enabled", false}, {"http_proxy", stored}, {"https_proxy", "http://user:***@other:1"}}));
  // Defaults for what is not given.
  send("POST", "/api/proxy", oj::object());
  EXPECT_EQ(config().get_proxy_config(), nlohmann::json({{"enabled", false}, {"http_proxy", ""}, {"https_proxy", ""}}));

  EXPECT_EQ(answers_.find(kProxyPassword), std::string::npos) << answers_;
  for (const auto& line : config_log_.lines()) EXPECT_EQ(line.text.find(kProxyPassword), std::string::npos);
}

TEST_F(ConfigRoutes, WrongTypesAndLimitsAreRefusedAndChangesNeedTheOperateScope) {
  struct Case {
    std::string method, target, body;
  };
  const Case refused[] = {
      {"POST", "/api/config", R"({"max_sessions": "5"})"},
      {"POST", "/api/config", R"({"max_sessions": 1.5})"},
      {"POST", "/api/config", R"({"cost_alert_threshold": "high"})"},
      {"POST", "/api/config", R"({"api_key": 5})"},
      {"POST", "/api/config", "[1]"},
      {"POST", "/api/config/test", R"({"provider_config": []})"},
      {"POST", "/api/proxy", R"({"enabled": "yes"})"},
      {"GET", "/api/exchange-rate/history?limit=0", ""},
      {"GET", "/api/exchange-rate/history?limit=101", ""},
      {"GET", "/api/exchange-rate/history?limit=ten", ""},
  };
  for (const Case& c : refused) EXPECT_EQ(call(c.method, c.target, c.body).status, 422) << c.target << " " << c.body;
  EXPECT_EQ(config().max_sessions(), 50);

  const Case changes[] = {
      {"POST", "/api/config", R"({"max_sessions": 3})"},
      {"POST", "/api/config/test", "{}"},
      {"POST", "/api/proxy", R"({"enabled": true})"},
  };
  for (const Case& c : changes) {
    EXPECT_EQ(remote(c.method, c.target, "", c.body).status, 401) << c.target;
    EXPECT_EQ(remote(c.method, c.target, read_token_, c.body).status, 403) << c.target;
  }
  EXPECT_EQ(config().max_sessions(), 50);
  EXPECT_EQ(config().get_proxy_config()["enabled"], false);
  // Reading needs a token of any scope from afar (the local rule stands beneath every route).
  for (const char* target : {"/api/config", "/api/proxy", "/api/exchange-rate/history", "/api/config/deployment"}) {
    EXPECT_EQ(remote("GET", target, "").status, 401) << target;
    EXPECT_EQ(remote("GET", target, read_token_).status, 200) << target;
  }
  EXPECT_EQ(remote("POST", "/api/config", operate_token_, R"({"max_sessions": 3})").status, 200);
  EXPECT_EQ(config().max_sessions(), 3);
}

TEST_F(ConfigRoutes, HistoryIsNewestFirstWithinItsLimitAndDeploymentShowsEveryFeature) {
  EXPECT_EQ(send("GET", "/api/exchange-rate/history"), oj({{"ok", true}, {"data", oj::array()}}));
  usage_db::_get_conn();
  {
    auto c = sqlite::Connection::open(usage_db::db_path());
    c.exec("CREATE TABLE IF NOT EXISTS exchange_rate_log (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, "
           "base TEXT NOT NULL DEFAULT 'USD', rates TEXT NOT NULL, source TEXT DEFAULT 'api')");
    for (int i = 1; i <= 35; ++i)
      c.prepare("INSERT INTO exchange_rate_log (timestamp, rates) VALUES (?, ?)")
          .bind_all("2026-01-01T00:00:" + std::to_string(10 + i) + "Z", R"({"CNY": 7.1})")
          .run();
  }
  const oj all = send("GET", "/api/exchange-rate/history")["data"];
  ASSERT_EQ(all.size(), 30u);
  EXPECT_EQ(all[0], oj({{"id", 35}, {"timestamp", "2026-01-01T00:00:45Z"}, {"base", "USD"},
                        {"rates", {{"CNY", 7.1}}}, {"source", "api"}}));
  EXPECT_EQ(send("GET", "/api/exchange-rate/history?limit=100")["data"].size(), 35u);
  EXPECT_EQ(send("GET", "/api/exchange-rate/history?limit=2")["data"].size(), 2u);

  EXPECT_EQ(send("GET", "/api/config/deployment"),
            oj({{"mcp", {{"enable_project_mcp", true}, {"enable_user_mcp", true}, {"use_global_mcp", true}}},
                {"mode", "standalone"},
                {"skills", {{"enable_project_skills", true}, {"enable_user_skills", true}, {"use_global_skills", true}}}}));
}

// The typed values go to the test as given; "provider" names the type when "provider_type"
// is absent, and Claude is the default.
TEST_F(ConfigRoutes, TheConnectionTestProbesTheTypeNamedByTheForm) {
  provider_service::set_connection_test_timeout(2s);
  std::vector<std::string> targets;
  std::mutex mu;
  qvtest::LocalHttpServer vendor([&](const qvtest::SeenRequest& seen) {
    std::lock_guard lock(mu);
    targets.push_back(seen.target);
    return qvtest::Reply{200, R"({"ok": true})"};
  });
  qvtest::EnvGuard no_claude{"CLAUDE_CLI_PATH", "/nonexistent/claude"};
  struct Case {
    oj body;
    std::string target;
  };
  const Case cases[] = {
      {{{"provider", "gemini"}, {"model", "gemini-x"}}, "/v1beta/models/gemini-x:generateContent"},
      {{{"provider", "gemini"}, {"provider_type", "openai"}, {"model", "m"}}, "/v1/chat/completions"},
      {{{"model", "m"}}, "/v1/messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    {
      std::lock_guard lock(mu);
      targets.clear();
    }
    oj body = c.body;
    body["api_key"] = kToken;
    body["base_url"] = vendor.url(c.target == "/v1beta/models/gemini-x:generateContent" ? "" : "/");
    const oj r = send("POST", "/api/config/test", body);
    EXPECT_EQ(r["api_ok"], true) << r.dump();
    std::lock_guard lock(mu);
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.front(), c.target);  // the type's first probe
  }
  provider_service::set_connection_test_timeout(30s);
  EXPECT_EQ(answers_.find(kToken), std::string::npos) << answers_;
}

}  // namespace
}  // namespace quorvanel
