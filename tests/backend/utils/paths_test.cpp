#include "backend/utils/paths.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

TEST(RuntimePaths, RootFromEnvironmentElseBesideTheExecutable) {
  qvtest::TempDir tmp;
  {
    qvtest::EnvGuard a("KELVORY_RESOURCES_PATH", std::nullopt);
    qvtest::EnvGuard b("KELVORY_ROOT", std::nullopt);
    EXPECT_EQ(project_root(), executable_dir());
  }
  {
    qvtest::EnvGuard a("KELVORY_RESOURCES_PATH", "");
    qvtest::EnvGuard b("KELVORY_ROOT", (tmp / "root").string());
    EXPECT_EQ(project_root(), tmp / "root");
  }
  qvtest::EnvGuard a("KELVORY_RESOURCES_PATH", (tmp / "res").string());
  qvtest::EnvGuard b("KELVORY_ROOT", (tmp / "root").string());
  EXPECT_EQ(project_root(), tmp / "res");

  fs::create_directories(tmp / "res" / "platform-skills");
  fs::create_directories(tmp / "res" / "_internal" / ".claude" / "skills" / "dev");
  EXPECT_EQ(resolve_resource_dir({"platform-skills"}), tmp / "res" / "platform-skills");
  EXPECT_EQ(resolve_resource_dir({".claude", "skills", "dev"}), tmp / "res" / "_internal" / ".claude" / "skills" / "dev");
  EXPECT_EQ(resolve_resource_dir({"nowhere-at-all"}), tmp / "res" / "nowhere-at-all");
}

}  // namespace
}  // namespace quorvanel
