#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/foundation/settings/config.h"
#include "backend/foundation/settings/provider_instances.h"
#include "backend/foundation/settings/provider_utils.h"
#include "tests/support/test_support.h"

namespace quorvanel {
namespace {

using nlohmann::json;

class ProviderInstances : public ::testing::Test {
 protected:
  qvtest::EnvGuard resources{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
  Config c;
  ProviderInstanceSettings p{c};

  std::string add_claude(const std::string& token = "sk-ant-0123456789") {
    return p.add_provider_instance("claude", {{"auth_token", token}, {"model", "claude-opus-4-1"}});
  }
};

TEST_F(ProviderInstances, FirstAddedIsSelectedAndStoredNormalised) {
  std::string first = p.add_provider_instance(
      "gemini", {{"api_key", "  g-key  "}, {"note", "  kept trimmed "}, {"id", "forged"}, {"type", "claude"}});
  EXPECT_EQ(first.size(), 8u);
  EXPECT_EQ(c.provider(), "custom");
  EXPECT_EQ(c.selected_custom_id(), first);
  auto inst = *p.get_provider_config_by_id(first);
  EXPECT_EQ(inst["id"], first);
  EXPECT_EQ(inst["type"], "gemini");
  EXPECT_EQ(inst["api_key"], "g-key");
  EXPECT_EQ(inst["note"], "kept trimmed");
  EXPECT_EQ(inst["model"], "gemini-2.5-pro");
  EXPECT_EQ(p.get_current_custom_config(), inst);

  std::string second = add_claude();
  EXPECT_NE(second, first);
  EXPECT_EQ(c.selected_custom_id(), first);  // later ones are not selected
  p.switch_provider_instance(second);
  EXPECT_EQ(p.get_current_custom_config()->at("id"), second);

  Config reread;  // every change was saved
  EXPECT_EQ(reread.custom_providers().size(), 2u);
  EXPECT_EQ(reread.selected_custom_id(), second);
}

TEST_F(ProviderInstances, RefusedAddsChangeNothing) {
  EXPECT_THROW(
      {
        try {
          p.add_provider_instance("claude", {{"model", "m"}});
        } catch (const ConfigValueError& e) {
          EXPECT_STREQ(e.what(), "缺少必填字段: Auth Token");
          throw;
        }
      },
      ConfigValueError);
  EXPECT_THROW(p.add_provider_instance("azure", {{"api_key", "k"}}), ConfigValueError);
  EXPECT_TRUE(c.custom_providers().empty());
  EXPECT_EQ(c.provider(), "anthropic");
  EXPECT_FALSE(std::filesystem::exists(c.config_path()));
}

TEST_F(ProviderInstances, DeletingTheSelectedSelectsTheFirstRemaining) {
  std::string a = add_claude();
  std::string b = add_claude();
  std::string d = add_claude();
  p.switch_provider_instance(d);
  p.delete_provider_instance(b);
  EXPECT_EQ(c.selected_custom_id(), d);  // not the selected one: selection stays
  p.delete_provider_instance(d);
  EXPECT_EQ(c.selected_custom_id(), a);
  p.delete_provider_instance(a);
  EXPECT_FALSE(c.selected_custom_id().has_value());
  EXPECT_EQ(c.provider(), "custom");
  EXPECT_FALSE(p.get_current_custom_config().has_value());
  try {
    p.delete_provider_instance(a);
    ADD_FAILURE() << "deleted twice";
  } catch (const ConfigValueError& e) {
    EXPECT_EQ(std::string(e.what()), "实例不存在: " + a);
  }
  EXPECT_THROW(p.switch_provider_instance("nothere"), ConfigValueError);
}

TEST_F(ProviderInstances, UpdateMustCarryItsCredential) {
  std::string id = add_claude("sk-ant-stored-1234");
  try {
    p.update_provider_instance(id, {{"model", "claude-haiku"}});
    ADD_FAILURE() << "update without the credential was accepted";
  } catch (const ConfigValueError& e) {
    EXPECT_STREQ(e.what(), "缺少必填字段: Auth Token");
  }
  EXPECT_EQ((*p.get_provider_instance(id))["model"], "claude-opus-4-1");

  // A full update merges key by key; an omitted field with a default gets the default again.
  p.update_provider_instance(id, {{"auth_token", " sk-ant-new-0000 "}, {"base_url", " https://gw "}, {"id", "zz"}});
  auto inst = *p.get_provider_instance(id);
  EXPECT_EQ(inst["id"], id);
  EXPECT_EQ(inst["auth_token"], "sk-ant-new-0000");
  EXPECT_EQ(inst["base_url"], "https://gw");
  EXPECT_EQ(inst["model"], "claude-sonnet-4-6");
  EXPECT_EQ(inst["type"], "claude");
  EXPECT_THROW(p.update_provider_instance("nothere", {{"auth_token", "x"}}), ConfigValueError);
}

TEST_F(ProviderInstances, ListingNeverShowsSecrets) {
  qvtest::write_file(c.config_path(), R"(custom_providers:
  - auth_token: sk-ant-secret-token
    id: old00001
    model: claude-opus-4-1
    password: hunter2
provider: custom
selected_custom_id: old00001
)");
  c.reload();
  std::string key13 = "sk-1234567890";
  std::string openai = p.add_provider_instance("openai", {{"api_key", key13}, {"name", "Work"}});
  json list = p.get_all_provider_instances();
  ASSERT_EQ(list.size(), 2u);
  std::string text = list.dump();
  for (const char* secret : {"sk-ant-secret-token", "hunter2", "sk-1234567890"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  const json& legacy = list[0];
  EXPECT_EQ(legacy["type"], "claude");  // no stored type
  EXPECT_EQ(legacy["name"], "Claude Code");
  EXPECT_EQ(legacy["is_active"], true);
  EXPECT_EQ(legacy["runtime_supported"], true);
  EXPECT_FALSE(legacy["config"].contains("auth_token"));
  EXPECT_FALSE(legacy["config"].contains("password"));
  EXPECT_FALSE(legacy["config"].contains("api_key_masked"));
  EXPECT_EQ(legacy["config"]["model"], "claude-opus-4-1");

  const json& added = list[1];
  EXPECT_EQ(added["id"], openai);
  EXPECT_EQ(added["name"], "Work");
  EXPECT_EQ(added["model"], "gpt-5");
  EXPECT_EQ(added["is_active"], false);
  EXPECT_EQ(added["config"]["api_key_masked"], "sk-12345...7890");
  EXPECT_FALSE(added["config"].contains("api_key"));
  // The stored record still has its credentials.
  EXPECT_EQ((*p.get_provider_config_by_id(openai))["api_key"], key13);
}

TEST_F(ProviderInstances, WithoutSchemaFileNothingCanBeAddedButOldInstancesList) {
  std::string id = add_claude();
  qvtest::TempDir empty;
  qvtest::EnvGuard no_schemas("KELVORY_RESOURCES_PATH", empty.path().string());
  EXPECT_THROW(add_claude(), ConfigValueError);
  json list = p.get_all_provider_instances();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["icon"], "⚙️");
  EXPECT_EQ(list[0]["runtime_supported"], true);
  EXPECT_EQ(list[0]["name"], "claude");
}

TEST_F(ProviderInstances, FallbackGroups) {
  std::string a = add_claude();
  std::string b = add_claude();
  std::string g = p.add_fallback_group("主链", {b, a});
  auto group = *p.get_fallback_group(g);
  EXPECT_EQ(group, (json{{"id", g}, {"name", "主链"}, {"providers", {b, a}}, {"strategy", "sequential"}}));

  p.update_fallback_group(g, std::nullopt, std::vector<std::string>{a}, "price_asc");
  group = *p.get_fallback_group(g);
  EXPECT_EQ(group["name"], "主链");
  EXPECT_EQ(group["providers"], json::array({a}));
  EXPECT_EQ(group["strategy"], "price_asc");
  try {
    p.update_fallback_group("nothere", "x", std::nullopt, std::nullopt);
    ADD_FAILURE() << "unknown group updated";
  } catch (const ConfigValueError& e) {
    EXPECT_STREQ(e.what(), "Fallback 组不存在: nothere");
  }

  // Deleting an instance leaves the groups that name it alone.
  p.delete_provider_instance(a);
  EXPECT_EQ((*p.get_fallback_group(g))["providers"], json::array({a}));

  EXPECT_NO_THROW(p.delete_fallback_group("nothere"));
  p.delete_fallback_group(g);
  EXPECT_FALSE(p.get_fallback_group(g).has_value());
  Config reread;
  EXPECT_EQ(ProviderInstanceSettings(reread).get_all_fallback_groups(), json::array());
}

}  // namespace
}  // namespace quorvanel
