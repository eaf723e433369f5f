#include "backend/foundation/settings/deployment.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

TEST(DeploymentMode, ParsesExactValuesOnly) {
  EXPECT_EQ(parse_deployment_mode(nullptr), DeploymentMode::Standalone);
  EXPECT_EQ(parse_deployment_mode("standalone"), DeploymentMode::Standalone);
  EXPECT_EQ(parse_deployment_mode("local"), DeploymentMode::Local);
  EXPECT_EQ(parse_deployment_mode("cloud"), DeploymentMode::Cloud);
  for (const char* bad : {"", "Cloud", "CLOUD", " local", "local ", "desktop"}) {
    SCOPED_TRACE(bad);
    try {
      parse_deployment_mode(bad);
      ADD_FAILURE() << "accepted";
    } catch (const DeploymentModeError& e) {
      EXPECT_NE(std::string(e.what()).find("'" + std::string(bad) + "'"), std::string::npos);
    }
  }
}

TEST(DeploymentMode, ProcessValueIsReadOnceFromTheEnvironment) {
  {
    qvtest::EnvGuard mode("DEPLOYMENT_MODE", "Local");
    reset_deployment_for_tests();
    EXPECT_THROW(deployment_mode(), DeploymentModeError);
    EXPECT_THROW(cloud_base_url(), DeploymentModeError);
  }
  qvtest::EnvGuard mode("DEPLOYMENT_MODE", "local");
  qvtest::EnvGuard base("CLOUD_BASE_URL", std::nullopt);
  qvtest::EnvGuard web("CLOUD_WEB_URL", "http://web.test");
  reset_deployment_for_tests();
  EXPECT_EQ(deployment_mode(), DeploymentMode::Local);
  EXPECT_EQ(cloud_base_url(), "http://localhost:58909/api/v1");
  EXPECT_EQ(cloud_web_url(), "http://web.test");
  {
    qvtest::EnvGuard later("DEPLOYMENT_MODE", "cloud");
    EXPECT_EQ(deployment_mode(), DeploymentMode::Local);  // fixed for the process
  }
  EXPECT_EQ(get_skills_config()["enable_project_skills"], true);
  EXPECT_EQ(get_mcp_config()["enable_project_mcp"], true);
}

TEST(DeploymentMode, CloudAddressesByMode) {
  EXPECT_EQ(cloud_urls_for(DeploymentMode::Standalone, nullptr, nullptr).base_url, "");
  EXPECT_EQ(cloud_urls_for(DeploymentMode::Standalone, nullptr, nullptr).web_url, "");
  EXPECT_EQ(cloud_urls_for(DeploymentMode::Local, nullptr, nullptr).web_url, "http://localhost:58909");
  auto cloud = cloud_urls_for(DeploymentMode::Cloud, nullptr, nullptr);
  EXPECT_TRUE(cloud.base_url.ends_with("/api/v1")) << cloud.base_url;
  EXPECT_FALSE(cloud.web_url.empty());
  // A variable that is set wins, even when empty.
  auto overridden = cloud_urls_for(DeploymentMode::Cloud, "", "http://w");
  EXPECT_EQ(overridden.base_url, "");
  EXPECT_EQ(overridden.web_url, "http://w");
}

TEST(ClientShell, FromTheEnvironmentAtEveryCall) {
  struct Case {
    std::optional<std::string> host, shell;
    ClientShell expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ClientShell::Unknown},
      {"1", std::nullopt, ClientShell::Desktop},
      {" TRUE ", "web", ClientShell::Desktop},
      {"On", std::nullopt, ClientShell::Desktop},
      {"yes", std::nullopt, ClientShell::Desktop},
      {"0", "web", ClientShell::Web},
      {"", " WEB\n", ClientShell::Web},
      {std::nullopt, "desktop", ClientShell::Unknown},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host.value_or("<unset>") + "/" + tc.shell.value_or("<unset>"));
    qvtest::EnvGuard host("KELVORY_DESKTOP_HOST", tc.host);
    qvtest::EnvGuard shell("QUORVANEL_CLIENT_SHELL", tc.shell);
    EXPECT_EQ(get_client_shell(), tc.expected);
    EXPECT_EQ(is_runtime_check_required(), tc.expected != ClientShell::Web);
  }
  EXPECT_EQ(client_shell_name(ClientShell::Desktop), "desktop");
  EXPECT_EQ(deployment_mode_name(DeploymentMode::Cloud), "cloud");
}

}  // namespace
}  // namespace quorvanel
