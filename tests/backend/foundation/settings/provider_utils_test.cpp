#include "backend/foundation/settings/provider_utils.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace quorvanel::provider_utils {
namespace {

using nlohmann::json;

class ShippedSchemas : public ::testing::Test {
 protected:
  qvtest::EnvGuard resources{"KELVORY_RESOURCES_PATH", (qvtest::source_dir() / "resources").string()};
};

TEST_F(ShippedSchemas, OfferTheFieldsTheRunnersRead) {
  struct Case {
    const char* type;
    const char* credential;
    std::vector<const char*> fields;
  };
  const Case cases[] = {
      {"claude", "auth_token", {"base_url", "model", "effort"}},
      {"codex", "api_key", {"base_url", "model", "codex_image_generation_tool_supported"}},
      {"openai", "api_key", {"base_url", "model", "codex_image_generation_tool_supported"}},
      {"gemini", "api_key", {"base_url", "model"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.type);
    auto schema = get_provider_schema(tc.type);
    ASSERT_TRUE(schema.has_value());
    EXPECT_FALSE((*schema)["name"].get<std::string>().empty());
    EXPECT_FALSE((*schema)["icon"].get<std::string>().empty());
    std::map<std::string, json> by_key;
    for (const auto& f : (*schema)["fields"]) {
      ASSERT_TRUE(f["label"].is_string());
      by_key[f["key"].get<std::string>()] = f;
    }
    ASSERT_TRUE(by_key.count(tc.credential));
    EXPECT_EQ(by_key[tc.credential]["required"], true);
    for (const char* key : {"currency", "input_price", "output_price", "cache_write_price", "cache_read_price"})
      EXPECT_TRUE(by_key.count(key)) << key;
    for (const char* key : tc.fields) EXPECT_TRUE(by_key.count(key)) << key;
    EXPECT_TRUE(is_runtime_supported(tc.type));
  }
}

TEST_F(ShippedSchemas, ValidateAndNormalise) {
  EXPECT_EQ(validate_provider_config("azure", json::object()).error, "未知的 provider 类型: azure");
  auto missing = validate_provider_config("claude", {{"auth_token", "   "}, {"model", "m"}});
  EXPECT_FALSE(missing.valid);
  EXPECT_EQ(missing.error, "缺少必填字段: Auth Token");
  auto ok = validate_provider_config("gemini", {{"api_key", "k"}});
  EXPECT_TRUE(ok.valid);
  EXPECT_FALSE(ok.error.has_value());

  json n = normalize_provider_config("codex", {{"api_key", " k "}, {"extra", "  x  "}, {"n", 2}});
  EXPECT_EQ(n["api_key"], "k");
  EXPECT_EQ(n["extra"], "x");
  EXPECT_EQ(n["n"], 2);
  EXPECT_EQ(n["model"], "gpt-5-codex");  // schema default for an absent key
  EXPECT_EQ(n["codex_image_generation_tool_supported"], false);
  json given = normalize_provider_config("codex", {{"model", " m "}});
  EXPECT_EQ(given["model"], "m");
  json raw = {{"a", "  b "}};
  EXPECT_EQ(normalize_provider_config("nope", raw), raw);
}

TEST_F(ShippedSchemas, DisplayNamesAndIcons) {
  EXPECT_EQ(get_provider_display_name("gemini", {{"name", "Mine"}}), "Mine");
  EXPECT_EQ(get_provider_display_name("gemini", {{"name", ""}}), "Gemini");
  EXPECT_EQ(get_provider_display_name("nope", json::object()), "nope");
  EXPECT_EQ(get_provider_icon("nope"), "⚙️");
  EXPECT_NE(get_provider_icon("claude"), "⚙️");
  EXPECT_TRUE(is_runtime_supported("nope"));
}

TEST(ProviderSchemaFile, LookupOrderAndBadFiles) {
  qvtest::TempDir a, b;
  qvtest::EnvGuard res("KELVORY_RESOURCES_PATH", a.path().string());
  qvtest::EnvGuard root("KELVORY_ROOT", b.path().string());
  EXPECT_EQ(provider_schemas_path(), a.path() / "provider_schemas.json");
  {
    qvtest::EnvGuard unset("KELVORY_RESOURCES_PATH", std::nullopt);
    EXPECT_EQ(resource_root(), b.path());
  }
  // No file: no types.
  EXPECT_EQ(load_provider_schemas(), json::object());
  EXPECT_FALSE(validate_provider_config("claude", {{"auth_token", "x"}}).valid);
  // No providers object: no types either.
  qvtest::write_file(a / "provider_schemas.json", R"({"version": 1})");
  EXPECT_EQ(load_provider_schemas(), json::object());
  // A type that can't drive an agent runtime, read afresh without restarting.
  qvtest::write_file(a / "provider_schemas.json",
                     R"({"providers": {"api_only": {"name": "API", "runtime_supported": false, "fields": []}}})");
  EXPECT_FALSE(is_runtime_supported("api_only"));
  EXPECT_EQ(get_provider_icon("api_only"), "⚙️");
  // Broken JSON fails every reader.
  qvtest::write_file(a / "provider_schemas.json", "{\"providers\": ");
  EXPECT_THROW(load_provider_schemas(), ProviderSchemaError);
  EXPECT_THROW(validate_provider_config("claude", json::object()), ProviderSchemaError);
  EXPECT_THROW(is_runtime_supported("claude"), ProviderSchemaError);
}

}  // namespace
}  // namespace quorvanel::provider_utils
