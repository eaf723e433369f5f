/*
 * Points KELVORY_RESOURCES_PATH at a temporary root and then at the shipped resources, and checks
 * which paths the lookups return. The first test adds candidates from the lowest priority upwards,
 * so each new file or folder must take over from the one found before.
 */
#include "backend/workspace/ecosystem/agent_resources.h"

#include <gtest/gtest.h>

#include "backend/workspace/skill_format.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

namespace fs = std::filesystem;

TEST(AgentResources, ResourceRootAndItsInternalFolderAreSearchedInOrder) {
  qvtest::TempDir root;
  qvtest::EnvGuard res("KELVORY_RESOURCES_PATH", root.path().string());
  const fs::path first = root / "backend/tools/mcp-servers/project-api/dist/index.js";
  const fs::path internal = root / "_internal/mcp-servers/project-api/dist/index.js";

  // Nothing there: the first candidate is named all the same.
  EXPECT_EQ(platform_mcp_server_script(), first);
  qvtest::write_file(internal, "// server");
  EXPECT_EQ(platform_mcp_server_script(), internal);
  // The better candidate appears after a lookup has already answered, so a result kept from an
  // earlier call would fail here.
  qvtest::write_file(first, "// server");
  EXPECT_EQ(platform_mcp_server_script(), first);

  fs::create_directories(root / ".claude" / "skills");
  EXPECT_EQ(builtin_skills_source(), root / ".claude" / "skills");
  fs::create_directories(root / "platform-skills");
  EXPECT_EQ(platform_skills_dir(), root / "platform-skills");
  EXPECT_EQ(builtin_skills_source(), root / "platform-skills");
}

TEST(AgentResources, ShippedBuiltInSkillsAreComplete) {
  qvtest::EnvGuard res("KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").c_str());
  size_t skills = 0;
  for (const auto& e : fs::directory_iterator(platform_skills_dir())) {
    // Plain files such as version.txt lie beside the skill folders and are skipped.
    if (!e.is_directory()) continue;
    SCOPED_TRACE(e.path().filename().string());
    const std::string text = qvtest::read_file(e.path() / "SKILL.md");
    EXPECT_TRUE(has_yaml_frontmatter(text));
    // The name in the frontmatter must equal the folder name; the line breaks on both sides rule
    // out a match on a mere prefix.
    EXPECT_NE(text.find("\nname: " + e.path().filename().string() + "\n"), std::string::npos);
    EXPECT_NE(text.find("\ndescription: "), std::string::npos);
    ++skills;
  }
  EXPECT_GE(skills, 2u);
  EXPECT_TRUE(fs::is_regular_file(platform_skills_dir() / "version.txt"));
}

}  // namespace
}  // namespace quorvanel
