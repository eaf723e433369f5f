// Remote access status and peers with fake `tailscale`, `ip`, `pgrep`, `ping` and `arp` on
// PATH (their output as the real tools write it), the 15-second summary cache, and a QR image
// that zbarimg decodes back to the access address.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "backend/system/remote_access_routes.h"
#include "backend/system/remote_access_service.h"
#include "backend/utils/base64.h"
#include "backend/utils/child_process.h"
#include "backend/utils/subprocess_utils.h"
#include "tests/backend/system/system_fixture.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

const char* kTailscaleJson = R"({"Version":"1.76.1","BackendState":"Running",
 "Self":{"HostName":"workstation","TailscaleIPs":["100.101.1.2","fd7a:115c::1"],"Online":true},
 "Peer":{"nodekey:aa":{"HostName":"phone","TailscaleIPs":["100.101.1.9"],"Online":true},
         "nodekey:bb":{"HostName":"laptop","TailscaleIPs":[],"Online":false}}})";

const char* kIpAddr = R"(1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000
    inet 127.0.0.1/8 scope host lo
2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP group default qlen 1000
    inet 192.168.1.20/24 brd 192.168.1.255 scope global dynamic eth0
3: docker0: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500 qdisc noqueue state DOWN group default
    inet 172.17.0.1/16 brd 172.17.255.255 scope global docker0
)";

const char* kArp = R"(? (172.17.0.5) at 02:42:ac:11:00:05 [ether] on docker0
? (172.17.0.1) at 02:42:ac:11:00:01 [ether] on docker0
? (172.17.0.9) at <incomplete> on docker0
gateway (192.168.1.1) at 00:11:22:33:44:55 [ether] on eth0
)";

class RemoteAccessRoutesTest : public system_test::SystemRoutesTest {
 protected:
  RemoteAccessRoutesTest() {
    fs::create_directories(bin_);
    remote_access::reset_cache_for_tests();
    reset_enriched_env_cache_for_tests();
  }
  ~RemoteAccessRoutesTest() override {
    remote_access::reset_cache_for_tests();
    reset_enriched_env_cache_for_tests();
  }
  // A fake tool that counts its starts in <name>.count and prints `output` with `code`.
  void fake(const std::string& name, const std::string& output, int code = 0) {
    qvtest::write_file(root_.path() / (name + ".out"), output);
    qvtest::write_script(bin_ / name, "#!/bin/sh\necho x >> '" + (root_.path() / (name + ".count")).string() + "'\ncat '" +
                                          (root_.path() / (name + ".out")).string() + "'\nexit " + std::to_string(code) + "\n");
  }
  size_t starts(const std::string& name) const {
    const fs::path f = root_.path() / (name + ".count");
    return fs::exists(f) ? qvtest::read_file(f).size() / 2 : 0;
  }
  // What zbarimg reads in the QR image of a data URL.
  std::string decode_qr(const std::string& data_url) {
    const std::string prefix = "data:image/png;base64,";
    EXPECT_TRUE(data_url.starts_with(prefix));
    const auto png = base64_decode(data_url.substr(prefix.size()));
    EXPECT_TRUE(png);
    const fs::path file = root_.path() / "qr.png";
    qvtest::write_file(file, png.value_or(""));
    CommandResult r = run_command({"/usr/bin/zbarimg", "--raw", "-q", file.string()}, {.text = true});
    return r.stdout_text;
  }

  fs::path bin_ = root_.path() / "bin";
  qvtest::EnvGuard path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
};

TEST_F(RemoteAccessRoutesTest, TailscaleStatusFromItsJsonAndItsFailures) {
  ojson none = get_json("/api/remote-access/status?provider=tailscale");
  EXPECT_EQ(none, (ojson{{"provider", "none"}, {"installed", false}, {"running", false}, {"ip", nullptr},
                         {"network_id", nullptr}, {"access_url", nullptr}, {"qr_code", nullptr},
                         {"error", "Tailscale 未安装"}}));
  struct Case {
    std::string output;
    int code;
    std::string error;  // "" when running
  };
  const std::vector<Case> cases = {
      {kTailscaleJson, 0, ""},
      {"", 1, "Tailscale 未运行，请启动 Tailscale"},
      {R"({"BackendState":"Stopped","Self":{"TailscaleIPs":["100.1.1.1"]}})", 0, "Tailscale 未连接，请在客户端中开启连接"},
      {R"({"BackendState":"Running","Self":{"TailscaleIPs":[]}})", 0, "Tailscale 已安装但未获取到 IP"},
      {"not json {", 0, "Tailscale 状态解析失败"},
  };
  for (const Case& c : cases) {
    fake("tailscale", c.output, c.code);
    const ojson s = get_json("/api/remote-access/status?provider=tailscale");
    EXPECT_EQ(s["provider"], "tailscale");
    EXPECT_EQ(s["installed"], true);
    EXPECT_EQ(s["running"], c.error.empty()) << c.output;
    if (c.error.empty()) {
      EXPECT_EQ(s["ip"], "100.101.1.2");
      EXPECT_EQ(s["access_url"], "http://100.101.1.2:33000");
      EXPECT_EQ(decode_qr(s["qr_code"]), "http://100.101.1.2:33000\n");
      EXPECT_TRUE(s["error"].is_null());
    } else {
      EXPECT_EQ(s["error"], c.error) << c.output;
      EXPECT_TRUE(s["qr_code"].is_null());
    }
  }
  fake("tailscale", kTailscaleJson);
  EXPECT_EQ(get_json("/api/remote-access/peers?provider=tailscale"),
            (ojson{{"peers",
                    {{{"name", "workstation"}, {"ip", "100.101.1.2"}, {"online", true}, {"is_self", true}},
                     {{"name", "phone"}, {"ip", "100.101.1.9"}, {"online", true}, {"is_self", false}},
                     {{"name", "laptop"}, {"ip", "N/A"}, {"online", false}, {"is_self", false}}}}}));
  EXPECT_EQ(get_json("/api/remote-access/peers?provider=other"), (ojson{{"peers", ojson::array()}}));
  EXPECT_EQ(call("GET", "/api/remote-access/peers").status, 422);
}

TEST_F(RemoteAccessRoutesTest, PgyvpnStatusPeersAndTheSummaryCache) {
  EXPECT_EQ(get_json("/api/remote-access/status?provider=pgyvpn")["error"], "蒲公英未安装");
  fake("pgyvpn", "");
  fake("pgrep", "", 1);
  fake("ip", kIpAddr);
  EXPECT_EQ(get_json("/api/remote-access/status?provider=pgyvpn")["error"], "蒲公英未运行，请启动蒲公英客户端");
  fake("pgrep", "4242\n");
  const ojson s = get_json("/api/remote-access/status?provider=pgyvpn");
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["ip"], "172.17.0.1") << "a container bridge address counts";
  EXPECT_EQ(decode_qr(s["qr_code"]), "http://172.17.0.1:33000\n");
  fake("ip", "    inet 10.0.0.2/8 scope global eth0\n");
  EXPECT_EQ(get_json("/api/remote-access/status?provider=pgyvpn")["error"],
            "蒲公英已运行但未获取到 VPN IP，请检查是否已加入网络");

  // Peers: a sweep of 49 pings (this computer left out), then the ARP table.
  fake("ip", kIpAddr);
  fake("ping", "");
  fake("arp", kArp);
  EXPECT_EQ(get_json("/api/remote-access/peers?provider=pgyvpn"),
            (ojson{{"peers",
                    {{{"name", "本机"}, {"ip", "172.17.0.1"}, {"online", true}, {"is_self", true}},
                     {{"name", "172.17.0.5"}, {"ip", "172.17.0.5"}, {"online", true}, {"is_self", false}}}}}));
  EXPECT_EQ(starts("ping"), 49u);

  // The summary: probed once within 15 s unless refreshed; single providers always probe.
  fake("tailscale", kTailscaleJson);
  const ojson first = get_json("/api/remote-access/status");
  EXPECT_EQ(first["pgyvpn"]["ip"], "172.17.0.1");
  EXPECT_EQ(first["tailscale"]["ip"], "100.101.1.2");
  const size_t after_first = starts("tailscale");
  EXPECT_EQ(get_json("/api/remote-access/status"), first);
  EXPECT_EQ(starts("tailscale"), after_first);
  get_json("/api/remote-access/status?refresh=true");
  EXPECT_EQ(starts("tailscale"), after_first + 1);
  get_json("/api/remote-access/status?provider=tailscale");
  EXPECT_EQ(starts("tailscale"), after_first + 2);
}

}  // namespace
}  // namespace quorvanel
