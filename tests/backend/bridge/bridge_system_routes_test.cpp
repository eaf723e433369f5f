// The bridge's system routes and discovery files over a real server: health and the skill
// listing without a token, the runtime check behind a read token and answered from the
// doctor's fresh cache, the skill file, help topics (sections found by their heading words,
// the built-in text without a help file) and the well-known index, served from a resource
// folder the test writes.
#include "backend/bridge/bridge_system_routes.h"

#include <gtest/gtest.h>

#include "backend/builds/runtime_diagnostics_service.h"
#include "backend/utils/paths.h"
#include "backend/utils/time_format.h"
#include "tests/backend/bridge/bridge_fixture.h"
#include "tests/support/build_paths.h"

namespace quorvanel::bridge {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHelp =
    "# Help\n\nIntro words.\n"
    "## Projects 项目\n\nproject text\n"
    "## Product 产品管理\n\nproduct text\n"
    "## More product notes\n\nsecond\n";

class BridgeSystemTest : public BridgeFixture {
 protected:
  void write_resources(bool skill, bool help) {
    if (skill) qvtest::write_file(resources_.path() / "skills2quorvanel/videru/SKILL.md", "# Skill ✓\n");
    if (help) qvtest::write_file(resources_.path() / "skills2quorvanel/examples/help.md", kHelp);
  }
  qvtest::HttpResponse get(const std::string& target) { return remote("GET", target, ""); }

  qvtest::TempDir resources_;
  qvtest::EnvGuard resource_root_{"KELVORY_RESOURCES_PATH", resources_.path().string()};
};

TEST_F(BridgeSystemTest, DiscoveryFilesAreServedWithoutToken) {
  write_resources(true, true);
  start();
  for (const char* target : {"/api/integrations/videru/skill/SKILL.md", "/.well-known/skills/quorvanel/SKILL.md"}) {
    SCOPED_TRACE(target);
    auto r = get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "# Skill ✓\n");
    EXPECT_EQ(r.header("Content-Type").rfind("text/markdown", 0), 0u);
  }
  auto index = json_of(get("/.well-known/skills/index.json"));
  EXPECT_EQ(index["skills"][0]["name"], "quorvanel");
  EXPECT_EQ(index["skills"][0]["files"], oj::array({"SKILL.md"}));

  auto skills = json_of(bridge("GET", "/skills", ""));
  EXPECT_EQ(skills, (oj{{"skills", oj::array({oj{{"name", "quorvanel"},
                                                  {"version", "1.0.0"},
                                                  {"available", true},
                                                  {"skill_url", "/api/integrations/videru/skill/SKILL.md"}}})}}));
  EXPECT_EQ(json_of(bridge("GET", "/health", "")),
            (oj{{"status", "ok"}, {"service", "quorvanel-videru-bridge"}, {"version", "1.0.0"}}));
}

TEST_F(BridgeSystemTest, MissingSkillFile) {
  start();
  for (const char* target : {"/api/integrations/videru/skill/SKILL.md", "/.well-known/skills/quorvanel/SKILL.md"}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "SKILL.md not found") << target;
  }
  EXPECT_EQ(json_of(bridge("GET", "/skills", ""))["skills"][0]["available"], false);
}

TEST_F(BridgeSystemTest, HelpTopics) {
  write_resources(false, true);
  start();
  const struct {
    std::string query;
    std::string answer;
  } cases[] = {
      {"", kHelp},
      {"?topic=%E4%BA%A7%E5%93%81%E7%AE%A1%E7%90%86", "## Product 产品管理\n\nproduct text"},  // 产品管理 -> product
      {"?topic=PROJECTS", "## Projects 项目\n\nproject text"},  // not a key: the topic itself, lower case
      {"?topic=help", "## # Help\n\nIntro words."},  // the piece before the first heading
      {"?topic=absent", "# absent\n\n该主题的详细说明暂未提供。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get("/api/integrations/videru/help" + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.header("Content-Type").rfind("text/markdown", 0), 0u);
  }
}

TEST_F(BridgeSystemTest, HelpWithoutHelpFile) {
  start();
  EXPECT_EQ(get("/api/integrations/videru/help").body, std::string(DEFAULT_HELP));
  EXPECT_EQ(get("/api/integrations/videru/help?topic=%E5%9B%BE%E7%89%87").body, "# 图片\n\n该主题的详细说明暂未提供。");
}

TEST_F(BridgeSystemTest, RuntimeCheckNeedsReadTokenAndUsesTheCache) {
  start();
  fs::create_directories(data_dir() / "cache");
  qvtest::write_file(data_dir() / "cache/runtime_check.json",
                     oj{{"version", runtime_diagnostics_service::RUNTIME_CHECK_CACHE_VERSION},
                        {"cached_at", epoch_seconds()},
                        {"result", {{"marker", "from cache"}}}}
                         .dump());
  EXPECT_EQ(bridge("GET", "/runtime-check", "").status, 401);
  auto r = bridge("GET", "/runtime-check", "read");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), (oj{{"marker", "from cache"}}));
}

TEST(BridgeHelpText, ShippedHelpFileHasASectionPerTopic) {
  const auto text = qvtest::read_file(qvtest::source_dir() / "resources/skills2quorvanel/examples/help.md");
  ASSERT_FALSE(text.empty());
  for (const auto& t : HELP_TOPICS) {
    SCOPED_TRACE(std::string(t.topic));
    const std::string answer = help_for_topic(&text, t.topic);
    EXPECT_EQ(answer.rfind("## ", 0), 0u);
    EXPECT_EQ(answer.find("该主题的详细说明暂未提供"), std::string::npos);
  }
  EXPECT_TRUE(fs::is_regular_file(qvtest::source_dir() / "resources/skills2quorvanel/videru/SKILL.md"));
}

}  // namespace
}  // namespace quorvanel::bridge
