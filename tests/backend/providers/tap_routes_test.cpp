// The traffic-capture proxy through its routes, with the fake tool (tests/fixtures/fake_tap) on
// PATH: start and stop with the arguments, environment and ports the tool is given, the proxy
// variables an agent tool gets only while the proxy runs, the refusals (not installed, bad or
// taken ports, a tool that fails at once or listens beyond 127.0.0.1), a tool that dies on its
// own, and one that ignores SIGTERM.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "backend/agents/codex_runner.h"
#include "backend/foundation/remote/tap_service.h"
#include "backend/providers/tap_routes.h"
#include "backend/utils/loopback_socket.h"
#include "tests/backend/agents/runner_test_util.h"
#include "tests/backend/providers/providers_fixture.h"
#include "tests/support/build_paths.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;
using namespace std::chrono_literals;

fs::path fake_tap_bin() { return qvtest::binary_dir() / "tests" / "fixtures" / "fake_tap" / "bin"; }

std::string path_with_fake_tap() { return fake_tap_bin().string() + ":" + std::getenv("PATH"); }

// Two ports free on 127.0.0.1 at this moment.
std::pair<int, int> two_free_ports() {
  LoopbackSocket a(0), b(0);
  return {a.port(), b.port()};
}

class TapRoutes : public qvtest::RoutesOnServerFixture {
 protected:
  TapRoutes() {
    qvtest::use_offline_prices();
    serve();
    std::tie(proxy_port_, viewer_port_) = two_free_ports();
  }
  ~TapRoutes() override { tap_service().stop_blocking(); }

  oj toggle(bool enabled, std::optional<int> proxy = std::nullopt, std::optional<int> viewer = std::nullopt) {
    oj body = {{"enabled", enabled}};
    if (proxy) body["proxy_port"] = *proxy;
    if (viewer) body["viewer_port"] = *viewer;
    return send("POST", "/api/tap", body);
  }
  oj start() { return toggle(true, proxy_port_, viewer_port_); }
  oj record() const { return oj::parse(qvtest::read_file(record_path())); }
  fs::path record_path() const { return tmp_ / "tap-record.json"; }
  std::string config_text() const { return qvtest::read_file(config().config_path()); }

  // One run of the Codex runner with the fake `codex`: the environment the tool was given.
  oj agent_env() {
    agent_.set_scenario({{"steps", oj::array()}});
    CodexAgentRunner runner(project_.path(), events_.callback(), {}, nullptr, "coder", "o1");
    runner.run("", "task");
    return agent_.record()["env"];
  }

  qvtest::TempDir tmp_;
  qvtest::TempDir project_;
  qvtest::EnvGuard path_{"PATH", path_with_fake_tap()};
  qvtest::EnvGuard record_{"FAKE_TAP_RECORD", record_path().string()};
  qvtest::FakeAgent agent_{"codex"};
  qvtest::EventLog events_;
  int proxy_port_ = 0, viewer_port_ = 0;
};

const std::vector<std::string> kProxyVars = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                             "http_proxy", "https_proxy", "all_proxy"};
const std::vector<std::string> kCertVars = {"NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "REQUESTS_CA_BUNDLE",
                                            "CODEX_CA_CERTIFICATE"};

TEST_F(TapRoutes, StartInjectStopAndTheToolIsGone) {
  qvtest::use_only_instance(qvtest::provider_instance("o1", "openai", "OpenAI", {{"api_key", "sk-test-1"}}));
  EXPECT_EQ(send("GET", "/api/tap"), (oj{{"enabled", false}, {"running", false}, {"installed", true},
                                         {"proxy_port", 18080}, {"viewer_port", 4237}, {"viewer_url", nullptr},
                                         {"last_error", nullptr}}));
  EXPECT_FALSE(agent_env().contains("HTTP_PROXY")) << "no proxy variables while the proxy is stopped";

  const oj started = start();
  ASSERT_EQ(started["status"], "started") << started.dump();
  const int pid = started["pid"].get<int>();
  const std::string viewer = "http://127.0.0.1:" + std::to_string(viewer_port_);
  EXPECT_EQ(started, (oj{{"status", "started"}, {"pid", pid}, {"enabled", true}, {"running", true},
                         {"installed", true}, {"viewer_url", viewer}, {"last_error", nullptr}}));
  const oj rec = record();
  EXPECT_EQ(rec["argv"], (oj{(fake_tap_bin() / "claude-tap").string(), "--tap-no-launch", "--tap-live",
                             "--tap-live-port", std::to_string(viewer_port_), "--tap-port",
                             std::to_string(proxy_port_), "--tap-proxy-mode", "forward", "--tap-no-open",
                             "--tap-no-update-check"}));
  EXPECT_EQ(rec["pid"], pid);
  EXPECT_EQ(rec["env"]["CLAUDE_TAP_NO_AUTO_OPEN"], "1");
  EXPECT_EQ(rec["env"]["BROWSER"], "/usr/bin/true");
  EXPECT_EQ(rec["env"]["PATH"], std::getenv("PATH")) << "the backend's own environment";
  auto stat = read_process_stat(pid);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->pgid, pid) << "the tool leads its own group";
  EXPECT_TRUE(loopback_port_answers(viewer_port_, 2s));
  EXPECT_NE(config_text().find("proxy_port: " + std::to_string(proxy_port_)), std::string::npos) << config_text();
  EXPECT_TRUE(tap_service().is_enabled());

  const oj env = agent_env();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port_);
  for (const auto& name : kProxyVars) EXPECT_EQ(env.value(name, ""), proxy) << name;
  EXPECT_EQ(env["NO_PROXY"], "localhost,127.0.0.1,::1");
  EXPECT_EQ(env["no_proxy"], "localhost,127.0.0.1,::1");
  const std::string cert = (qvtest::home() / ".claude-tap" / "ca" / "cert.pem").string();
  for (const auto& name : kCertVars) EXPECT_EQ(env.value(name, ""), cert) << name;

  // A second start is the same proxy; the settings take the asked ports all the same.
  const auto [other_proxy, other_viewer] = two_free_ports();
  const oj again = toggle(true, other_proxy, other_viewer);
  EXPECT_EQ(again["status"], "already_running");
  EXPECT_EQ(again["viewer_url"], viewer) << "the running tool keeps its ports";
  EXPECT_EQ(tap_service().pid(), pid);
  EXPECT_NE(config_text().find("proxy_port: " + std::to_string(other_proxy)), std::string::npos);

  // Without ports the stored ones are used; 0 counts as not given.
  const oj stopped = toggle(false, 0);
  EXPECT_EQ(stopped, (oj{{"status", "stopped"}, {"enabled", false}, {"running", false}, {"installed", true},
                         {"viewer_url", nullptr}, {"last_error", nullptr}}));
  EXPECT_TRUE(qvtest::process_gone_within(pid, 5s));
  EXPECT_FALSE(agent_env().contains("HTTP_PROXY"));
  const oj view = send("GET", "/api/tap");
  EXPECT_EQ(view["enabled"], false);
  EXPECT_EQ(view["proxy_port"], other_proxy);
  EXPECT_EQ(view["viewer_port"], other_viewer);
  // Stopping a stopped proxy answers the same and saves the switch.
  EXPECT_EQ(toggle(false)["status"], "stopped");
}

TEST_F(TapRoutes, WithoutTheCertificateFileOnlyTheProxyVariablesAreSet) {
  // The tool made its certificate at the start; gone afterwards, it is no longer handed out.
  ASSERT_EQ(start()["status"], "started");
  fs::remove(tap_ca_cert_file());
  Environment env;
  inject_tap_proxy_env(env);
  EXPECT_EQ(env.size(), 8u);
  for (const auto& name : kCertVars) EXPECT_FALSE(env.count(name)) << name;
}

// Every refused start answers 500 with its text, keeps it as the last error and leaves the
// settings as they were; no tool is left running.
TEST_F(TapRoutes, RefusedStartsChangeNoSetting) {
  LoopbackSocket taken(0, {.listen_backlog = 4});
  struct Case {
    std::string name;
    std::optional<std::string> path;  // PATH, when not the fake's
    std::optional<std::string> fail;  // FAKE_TAP_FAIL
    std::optional<std::string> host;  // FAKE_TAP_HOST
    int proxy = 0, viewer = 0;        // 0: the free ports of the fixture
    std::string detail;               // the start of the answer's detail
  };
  const std::vector<Case> cases = {
      {"not installed", "/usr/bin:/bin", {}, {}, 0, 0, "claude-tap 未安装，请运行: pip install claude-tap"},
      {"proxy port too low", {}, {}, {}, 80, 0, "tap.proxy_port=80 超出有效端口范围 [1024, 65535]"},
      {"viewer port too high", {}, {}, {}, 0, 70000, "tap.viewer_port=70000 超出有效端口范围 [1024, 65535]"},
      {"proxy port taken", {}, {}, {}, taken.port(), 0,
       "tap.proxy_port=" + std::to_string(taken.port()) + " 端口已被占用"},
      {"the same port twice", {}, {}, {}, 0, -1, "tap.viewer_port="},
      {"the tool fails at once", {}, "Error: mitmproxy is not installed", {}, 0, 0,
       "claude-tap 启动失败: Error: mitmproxy is not installed"},
      {"the tool listens beyond 127.0.0.1", {}, {}, "127.0.0.2", 0, 0, "claude-tap 启动失败: 监听了 127.0.0.1 以外的地址 0200007F:"},
  };
  const std::string before = config_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::EnvGuard path("PATH", c.path.value_or(path_with_fake_tap()));
    qvtest::EnvGuard fail("FAKE_TAP_FAIL", c.fail);
    qvtest::EnvGuard host("FAKE_TAP_HOST", c.host);
    std::error_code ec;
    fs::remove(record_path(), ec);
    const int proxy = c.proxy ? c.proxy : proxy_port_;
    const int viewer = c.viewer == -1 ? proxy : c.viewer ? c.viewer : viewer_port_;
    auto r = call("POST", "/api/tap", oj{{"enabled", true}, {"proxy_port", proxy}, {"viewer_port", viewer}}.dump());
    EXPECT_EQ(r.status, 500);
    const std::string detail = oj::parse(r.body).value("detail", "");
    EXPECT_EQ(detail.substr(0, c.detail.size()), c.detail) << detail;
    EXPECT_EQ(config_text(), before);
    EXPECT_FALSE(tap_service().is_running());
    EXPECT_EQ(send("GET", "/api/tap")["last_error"], detail);
    if (fs::exists(record_path())) {
      EXPECT_TRUE(qvtest::process_gone_within(record()["pid"].get<int>(), 5s));
    }
  }
  // A good start clears the last error.
  EXPECT_EQ(start()["last_error"], nullptr);
}

// Two starts at the same moment make one proxy: one is started, the other finds it running.
TEST_F(TapRoutes, TwoStartsAtOnceMakeOneProxy) {
  const std::string body = oj{{"enabled", true}, {"proxy_port", proxy_port_}, {"viewer_port", viewer_port_}}.dump();
  auto post = [&] {
    auto r = qvtest::http_request(server_->port(), "POST", "/api/tap", {{"Content-Type", "application/json"}}, body);
    return oj::parse(r.body);
  };
  oj first, second;
  std::thread other([&] { second = post(); });
  first = post();
  other.join();
  std::multiset<std::string> statuses = {first.value("status", ""), second.value("status", "")};
  EXPECT_EQ(statuses, (std::multiset<std::string>{"already_running", "started"}));
  EXPECT_EQ(tap_service().pid(), (first["status"] == "started" ? first : second)["pid"].get<int>());
}

// A tool that died on its own is stopped at once: no injection, and the switch starts it again.
TEST_F(TapRoutes, AToolThatDiedIsReportedStopped) {
  const int pid = start()["pid"].get<int>();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(qvtest::eventually([] { return !tap_service().is_running(); }, 5s));
  EXPECT_EQ(send("GET", "/api/tap")["running"], false);
  Environment env;
  inject_tap_proxy_env(env);
  EXPECT_TRUE(env.empty());
  const oj again = start();
  EXPECT_EQ(again["status"], "started");
  EXPECT_NE(again["pid"], pid);
}

TEST_F(TapRoutes, AToolThatIgnoresSigtermIsKilledAfterTheGrace) {
  qvtest::EnvGuard ignore("FAKE_TAP_IGNORE_TERM", "1");
  const int pid = start()["pid"].get<int>();
  tap_service().stop_blocking();
  EXPECT_TRUE(qvtest::process_gone_within(pid, 1s));
  EXPECT_FALSE(tap_service().is_running());
}

TEST_F(TapRoutes, TheSwitchNeedsTheOperateScopeFromAnotherComputer) {
  EXPECT_EQ(remote("GET", "/api/tap", "").status, 401);
  EXPECT_EQ(remote("GET", "/api/tap", read_token_).status, 200);
  EXPECT_EQ(remote("POST", "/api/tap", read_token_, R"({"enabled": false})").status, 403);
  EXPECT_EQ(remote("POST", "/api/tap", operate_token_, R"({"enabled": false})").status, 200);
  EXPECT_EQ(call("POST", "/api/tap", R"({"proxy_port": 19000})").status, 422);
}

}  // namespace
}  // namespace quorvanel
