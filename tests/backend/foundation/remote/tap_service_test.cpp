/*
 * Covers the proxy variables for agent processes in two cases. Injection through the service
 * leaves an environment untouched while no proxy runs, even when the service is enabled; applying
 * a given proxy address overwrites the proxy variables and adds certificate paths only when a
 * certificate is passed.
 */
#include "backend/foundation/remote/tap_service.h"

#include <gtest/gtest.h>

namespace quorvanel {
namespace {

TEST(TapService, NoProxyRunsSoAgentEnvironmentsStayAsTheyAre) {
  tap_service().set_enabled(true);
  EXPECT_TRUE(tap_service().is_enabled());
  EXPECT_FALSE(tap_service().is_running());
  EXPECT_FALSE(tap_service().get_proxy_url());
  EXPECT_FALSE(tap_service().get_ca_cert_path());
  Environment env = {{"PATH", "/usr/bin"}, {"HTTP_PROXY", "http://corp:3128"}};
  const Environment before = env;
  inject_tap_proxy_env(env);
  EXPECT_EQ(env, before);
}

TEST(TapService, ProxyVariablesOfARunningProxy) {
  // HTTP_PROXY starts with another value to show that it is replaced, not kept. The same map is
  // used for both calls, so the second adds certificates to an environment already set up.
  Environment env = {{"PATH", "/usr/bin"}, {"HTTP_PROXY", "http://corp:3128"}};
  apply_tap_proxy_env(env, std::string("http://127.0.0.1:18080"), std::nullopt);
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    EXPECT_EQ(env[name], "http://127.0.0.1:18080") << name;
  EXPECT_EQ(env["NO_PROXY"], "localhost,127.0.0.1,::1");
  EXPECT_EQ(env["no_proxy"], "localhost,127.0.0.1,::1");
  EXPECT_FALSE(env.count("SSL_CERT_FILE"));

  apply_tap_proxy_env(env, std::string("http://127.0.0.1:18080"), std::filesystem::path("/h/.claude-tap/ca/cert.pem"));
  for (const char* name : {"NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CODEX_CA_CERTIFICATE"})
    EXPECT_EQ(env[name], "/h/.claude-tap/ca/cert.pem") << name;
  EXPECT_EQ(env["PATH"], "/usr/bin");
}

}  // namespace
}  // namespace quorvanel
