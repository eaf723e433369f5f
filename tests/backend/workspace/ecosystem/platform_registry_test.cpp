/*
 * Checks how provider types lead to platform adapters, which adapters the shared table holds, and
 * which are active under a given config.yaml. Lists are compared in order, so registration order
 * is part of what is tested.
 */
#include "backend/workspace/ecosystem/platform_registry.h"

#include <gtest/gtest.h>

#include "backend/foundation/settings/config.h"
#include "backend/workspace/ecosystem/tool_adapters.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

std::vector<std::string> ids_of(const std::vector<std::unique_ptr<AgentPlatformAdapter>>& adapters) {
  std::vector<std::string> ids;
  for (const auto& a : adapters) ids.emplace_back(a->platform_id());
  return ids;
}

// Matching is exact and case-sensitive: "openai" gives codex, but "OpenAI" falls back to claude,
// as do "ollama" and an empty type.
TEST(PlatformRegistry, ProviderTypesMapToPlatforms) {
  const struct {
    const char* type;
    const char* platform;
  } cases[] = {{"codex", "codex"}, {"openai", "codex"}, {"gemini", "gemini"}, {"claude", "claude"},
               {"ollama", "claude"}, {"", "claude"},     {"OpenAI", "claude"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(_normalize_provider_type(c.type), c.platform);
    EXPECT_EQ(get_adapter(c.type)->platform_id(), c.platform);
  }
}

TEST(PlatformRegistry, TableHoldsTheAdaptersInRegistrationOrder) {
  EXPECT_EQ(platform_adapter_registry().platform_ids(), (std::vector<std::string>{"claude", "codex", "gemini"}));
  EXPECT_EQ(ids_of(get_all_adapters()), (std::vector<std::string>{"claude", "codex", "gemini"}));
  EXPECT_EQ(get_adapter("gemini")->instructions_filename(), "GEMINI.md");

  // A table of its own holds only what was registered into it.
  PlatformAdapterRegistry only_claude;
  register_claude_adapter(only_claude);
  EXPECT_EQ(only_claude.platform_ids(), std::vector<std::string>{"claude"});
  // A table answers null for an id it lacks, whereas `get_adapter` falls back to claude.
  EXPECT_EQ(only_claude.make("codex"), nullptr);
}

TEST(PlatformRegistry, ActivePlatformsFollowTheProviderInstances) {
  qvtest::TempDir home;
  qvtest::EnvGuard home_env("HOME", home.path().string());
  // Claude is active in every case, even without settings. The second case lists gemini before
  // openai, yet codex comes first: the result follows registration order, not the file's.
  const struct {
    const char* name;
    const char* yaml;  // config.yaml; nullptr: none
    std::vector<std::string> active;
  } cases[] = {
      {"no settings", nullptr, {"claude"}},
      {"openai and gemini",
       "custom_providers:\n  - {id: g0000001, type: gemini, api_key: k}\n  - {id: o0000001, type: openai, api_key: k}\n",
       {"claude", "codex", "gemini"}},
      {"instance without type", "custom_providers:\n  - {id: c0000001, auth_token: t}\n", {"claude"}},
      {"codex only", "custom_providers:\n  - {id: x0000001, type: codex, api_key: k}\n", {"claude", "codex"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the "no settings" state could not be told from a leftover file of an earlier
    // run of the loop.
    std::filesystem::remove_all(home / ".kelvory");
    if (c.yaml) qvtest::write_file(home / ".kelvory" / "config.yaml", c.yaml);
    // The settings object outlives each case, so it has to read the changed file again before the
    // platforms are asked for.
    config().reload();
    auto active = get_active_platforms();
    EXPECT_EQ(std::vector<std::string>(active.begin(), active.end()), c.active);
    EXPECT_EQ(ids_of(get_active_adapters()), c.active);
  }
  // Leaves the shared settings empty for later tests in this process; the reload must run while
  // HOME still names the temporary folder.
  std::filesystem::remove_all(home / ".kelvory");
  config().reload();
}

}  // namespace
}  // namespace quorvanel
